/*
 * Helpers through which the command-line tests set up a simulated device and look at what a run
 * left on disk. Listings arrive as one text, are split into relative paths and filtered, and can
 * then be counted by content. The fixture makes the library first, then starts the device over
 * that same folder.
 */
#include "tests/cli/fixture.h"

#include <sys/stat.h>

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// lstat does not follow links, so a symbolic link to a regular file does not count.
bool IsFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The prefix test matches at position 0 only. An empty `skip` would match every path and leave
// nothing.
std::vector<std::string> Files(const std::string& root, const std::string& skip) {
    std::vector<std::string> files;
    for (const std::string& path : Lines(ListCopies(root)))
        if (IsFile(root + "/" + path) && path.rfind(skip, 0) != 0) files.push_back(path);
    return files;
}

std::map<std::string, int> Contents(const std::string& root, const std::vector<std::string>& files) {
    std::map<std::string, int> contents;
    for (const std::string& path : files) ++contents[ReadFile(root + "/" + path)];
    return contents;
}

std::vector<std::string> PartFiles(const std::string& root) {
    std::vector<std::string> found;
    for (const std::string& path : Lines(ListTree(root)))
        if (path.find(".tunesluice-part") != std::string::npos) found.push_back(path);
    return found;
}

void CommandLine::Device(const std::vector<std::string>& args, const std::vector<std::string>& simArgs) {
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), args, &error)) << error;
    sim = std::make_unique<SimDevice>(media.path(), simArgs);
    sim->UseInThisProcess();
}

void CommandLine::DeviceFrom(const std::string& description, const std::vector<std::string>& formatArgs,
                             const std::vector<std::string>& simArgs) {
    ASSERT_TRUE(WriteFile(work / "library.txt", description));
    std::vector<std::string> args = formatArgs;
    args.push_back("--from");
    args.push_back(work / "library.txt");
    Device(args, simArgs);
}
