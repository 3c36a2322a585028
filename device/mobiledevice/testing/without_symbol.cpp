// A shared library that loads fine but is not the device library: it lacks
// the error-reason symbol the program looks up first. Tests load it.
extern "C" __attribute__((visibility("default"))) int tunesluice_not_the_device_library() {
    return 0;
}
