#include "transfer/transfer.h"

#include "common/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// A temporary file in the target's folder, so that the final rename stays on
// one file system. Removed on destruction unless committed.
class PartFile {
public:
    explicit PartFile(const std::string& target) {
        std::string templ = FolderOf(target) + ".tunesluice-part-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) return;
        // mkstemp makes the file private; give it the mode a plain create would.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        m_path = name.data();
        m_file = fdopen(fd, "wb");
        if (!m_file) close(fd);
    }
    ~PartFile() {
        if (m_file) std::fclose(m_file);
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    bool ok() const { return m_file != nullptr; }
    bool Write(const char* data, size_t n) { return std::fwrite(data, 1, n, m_file) == n; }
    // Closes the file, catching a failed last write, and moves it to `target`.
    bool Commit(const std::string& target) {
        bool flushed = std::fflush(m_file) == 0;
        bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (!flushed || !closed || rename(m_path.c_str(), target.c_str()) != 0) return false;
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    FILE* m_file = nullptr;
};

}  // namespace

int TransferDeviceFile(afc_connection* afc, const std::string& source, const std::string& target,
                       const std::function<void(uint32_t)>& onBlock) {
    afc_file_ref file = 0;
    if (AFCFileRefOpen(afc, source.c_str(), 2, &file) != 0) {
        diag::Say("Cannot copy src file ");
        diag::Say("%s", source.c_str());
        return kCopySourceFailed;
    }
    int result = kCopyDone;
    {
        PartFile part(target);
        if (!part.ok()) {
            diag::Say("Cannot create dst file");
            diag::Say("%s", target.c_str());
            result = kCopyTargetFailed;
        } else {
            std::unique_ptr<char[]> buffer(new char[kCopyBlock]);
            for (;;) {
                uint32_t length = kCopyBlock;
                int status = AFCFileRefRead(afc, file, buffer.get(), &length);
                if (status != 0) {
                    diag::Say("Cannot read src file %s (%s); nothing kept at %s", source.c_str(),
                              _AMSGetErrorReasonForErrorCode(status), target.c_str());
                    result = kCopySourceFailed;
                    break;
                }
                if (length == 0) break;  // the device's end of the file
                if (!part.Write(buffer.get(), length)) {
                    diag::Say("Cannot write dst file %s; nothing kept", target.c_str());
                    result = kCopyTargetFailed;
                    break;
                }
                onBlock(length);
            }
            if (result == kCopyDone && !part.Commit(target)) {
                diag::Say("Cannot write dst file %s; nothing kept", target.c_str());
                result = kCopyTargetFailed;
            }
        }
    }
    AFCFileRefClose(afc, file);
    return result;
}
