// A reader that starts while the snapshot is still being copied: the
// program tells it, on the reader's descriptor 4, which files the copy
// writes and how far each has come, and the reader's SQLite waits for the
// bytes it asks for instead of reading a file cut short. The reader's work
// then runs during the copy rather than after it.
//
// The program's side sends messages; the reader's side decodes them and
// waits for them (FollowSnapshot). A reader that follows uses its answer
// only when every file ended whole at its told size: the program knows that
// and reads again without following when one did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace follow {

enum class Kind : uint8_t {
    kFile = 1,  // a file the copy writes: its local path and told size (value)
    kGo = 2,    // the list of files is complete; every one exists, empty or not
    kHave = 3,  // file `index` has `value` bytes in place
    kEnd = 4,   // the copy of file `index` is over: no more bytes come
    kDone = 5,  // the copy is over: no more messages come
};

struct Message {
    Kind kind = Kind::kDone;
    uint64_t index = 0;
    uint64_t value = 0;
    std::string path;
};

std::string Encode(const Message& message);

// Gathers bytes from the channel and hands out whole messages.
class Decoder {
public:
    void Feed(const char* data, size_t n);
    // The next whole message; false when none is complete yet, or when the
    // bytes make no sense (Broken()).
    bool Next(Message* out);
    bool Broken() const { return m_broken; }

private:
    std::string m_buffer;
    size_t m_pos = 0;
    bool m_broken = false;
};

}  // namespace follow

// The reader's side: reads the list of files from descriptor `fd` and makes
// SQLite's default file system wait on it for bytes not yet copied. False
// when the channel ended or broke before the list was complete.
bool FollowSnapshot(int fd);
// Waits until the copy is over (for readers that need whole files); false
// when the program abandoned it.
bool WaitForSnapshot();
// The told size of the followed file whose path ends in `name` (a "/" and
// the name), 0 when none.
uint64_t FollowedSize(const char* name);
