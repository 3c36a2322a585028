// The query: find the device's library, copy its database into a snapshot,
// read it with the guarded reader while it comes in, and build the library
// the list and the copy work on. No window: the window and the command line
// run it alike.
#pragma once

#include "jobs/host.h"

#include <cstddef>
#include <cstdint>
#include <string>

class DeviceSession;
class ItdbBuilder;
struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

class QueryHost : public JobHost {
public:
    // Bytes of the database copied so far, of `total`.
    virtual void Progress(uint64_t done, uint64_t total) = 0;
    // The new library begins to come in: the one shown before is to go now,
    // while the copy reads ahead. Called once, whatever the outcome.
    virtual void ReleasePrevious() = 0;
    // Tracks of the new library were made, from `first` on in
    // builder.Tracks(), while the reader reads on.
    virtual void TracksMade(const ItdbBuilder& builder, size_t first) = 0;
    // The library is read: `itdb` is the host's from now on. Runs while the
    // snapshot's copies are being removed aside.
    virtual void LibraryRead(Itdb_iTunesDB* itdb, uint32_t cloudOnly) = 0;
};

struct QueryOutcome {
    enum class End {
        kRead,        // the library was read and handed over
        kNoDevice,    // no device with an open file service, or it went away during the query
        kLocalFault,  // a fault on this computer (HOME, the disk, another program's lock)
        kUnreadable,  // the device was there but its library could not be read
        kStalled,     // the device stopped answering
    };
    End end = End::kNoDevice;
    // Why it failed, for the user: a sentence of its own for a local fault,
    // the cause (to follow "could not be read: ") for an unreadable library.
    std::string why;
    std::string udid;  // the device read
    uint32_t tracks = 0, cloudOnly = 0;
    // Seconds each step took: the walk, the database copy, the reader's
    // answer after the copy, the library made of it, the host's work on it
    // (LibraryRead) and the rest (the snapshot's removal); 0 for a step
    // not reached.
    struct Steps {
        double walk = 0, copy = 0, answer = 0, library = 0, host = 0, rest = 0;
    } steps;
};

// Runs the query on the device of `session`. Ends its lines on standard
// output with one that names its outcome: "Query ended: N tracks listed,
// M only in the cloud." or "Query failed: <reason>.", after one that says
// how long each step took ("Query steps: walk 0.012 s, copy ...") when it
// reached the device.
QueryOutcome RunQuery(DeviceSession& session, QueryHost& host);

// What the status line says after a query: "Ready to copy." with how many
// items are only in the cloud; the cause when the library could not be
// read; a local fault as it is; "The iPhone stopped answering."; and for a
// missing device kNoDeviceText.
std::string QueryOutcomeText(const QueryOutcome& outcome);
extern const char kNoDeviceText[];
