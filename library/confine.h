// The reader process is started confined. It parses databases from the
// device, and a damaged one can take libgpod over, so the reader gets
// nothing it does not need: between fork and exec the child keeps only its
// descriptors 0 to 4, may open no socket, send on none, trace no process
// and signal none but itself (seccomp), and may write, create and remove
// files only below the snapshot folder (Landlock, where the kernel offers
// it). The rules hold for whatever program it then runs.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <string>
#include <vector>

class ReaderConfinement {
public:
    ReaderConfinement() = default;
    ReaderConfinement(const ReaderConfinement&) = delete;
    ReaderConfinement& operator=(const ReaderConfinement&) = delete;
    ~ReaderConfinement();

    // Prepares the rules in the program, where memory may be asked for:
    // writes allowed below `writable` only. Says on standard output, once
    // per process, when the kernel lacks Landlock or seccomp, and goes on
    // with what it has. False, with the reason, when `writable` cannot be
    // opened or the kernel refuses rules it offers.
    bool Prepare(const std::string& writable, std::string* why);

    // In the child between fork and exec, so system calls only: nothing
    // that allocates or takes a lock. Closes every descriptor from 5 on
    // (`keep` stays open until the exec), then applies the rules. 0, or the
    // errno of the step that failed.
    int Apply(int keep) const;

    // Landlock's ABI version on this kernel, 0 without it.
    static int LandlockAbi();

private:
    int m_ruleset = -1;
    bool m_seccomp = false;
    std::vector<sock_filter> m_filter;
    std::vector<size_t> m_pidSlots;  // instructions that compare with the child's own pid
};
