#include "jobs/query.h"

#include "common/diag.h"
#include "device/mobiledevice/MobileDevice.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/guarded.h"
#include "library/records.h"

#include <gpod/itdb.h>

#include <chrono>
#include <system_error>
#include <thread>

const char kNoDeviceText[] = "iPhone/iPod Device: Cannot find iPhone/iPod device. Click Help button for reference";

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point* start) {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - *start).count();
    *start = now;
    return seconds;
}

// A reason as the end of a sentence: with one full stop.
std::string Sentence(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text + ".";
}

QueryOutcome Failed(QueryOutcome::End end, const std::string& why) {
    QueryOutcome outcome;
    outcome.end = end;
    outcome.why = why;
    return outcome;
}

// A query whose requests came to nothing because the file service ended:
// how it ended decides what is said. False when the service is fine.
bool ServiceEnded(DeviceSession& session, const QueryHost& host, QueryOutcome* outcome) {
    switch (session.Error()) {
    case 0: return false;
    case kAMDTimeoutError: *outcome = Failed(QueryOutcome::End::kStalled, "the iPhone stopped answering"); break;
    case kAMDCancelledError:
        *outcome = Failed(QueryOutcome::End::kNoDevice, host.StopRequested() ? "the query was stopped"
                                                                             : "the connection was ended");
        break;
    default: *outcome = Failed(QueryOutcome::End::kNoDevice, "the iPhone was disconnected during the query"); break;
    }
    return true;
}

// A read cut short by an unplug fails before the unplug is heard: the
// device's news gets a second to arrive before the failure is put down to
// the device's files.
bool UnpluggedMeanwhile(DeviceSession& session, unsigned long generation, JobPass& pass) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (session.Generation() == generation && std::chrono::steady_clock::now() < until) {
        pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return session.Generation() != generation;
}

// Reads the snapshot that `reader` followed (or, when it could not, reads
// it now), makes the database and hands it to the host. `read` runs once
// nothing reads the snapshot any more.
QueryOutcome Build(const std::string& root, FollowingReader& reader, ItdbBuilder& builder, QueryHost& host,
                   JobPass& pass, const std::function<void()>& read, QueryOutcome::Steps* steps) {
    auto step = Clock::now();
    const auto idle = [&pass] { pass(); };
    const auto gathered = [&builder, &host](const LibraryRecords& records) {
        const size_t before = builder.Tracks().size();
        if (builder.AddTracks(records)) host.TracksMade(builder, before);
    };
    Handover answer;
    ItdbBuilder plain;
    ItdbBuilder* making = &builder;
    if (reader.Usable()) {
        answer = reader.Finish(idle, gathered);
    } else {
        // A file that came shorter than told, or no reader that followed:
        // the snapshot is whole now, and is read as it is.
        reader.Stop();
        making = &plain;
        answer = ReadLibraryGuarded(root, idle, [&plain](const LibraryRecords& records) { plain.AddTracks(records); });
    }
    if (read) read();
    steps->answer = Since(&step);
    if (!answer.ok) return Failed(QueryOutcome::End::kUnreadable, answer.why);
    Itdb_iTunesDB* itdb = making->Finish(answer.records, idle);
    if (!itdb) {
        diag::Say("For some unknown reason, the itdb is NULL.");
        return Failed(QueryOutcome::End::kUnreadable, "the tracks read could not be made into a library");
    }
    QueryOutcome outcome;
    outcome.end = QueryOutcome::End::kRead;
    outcome.tracks = g_list_length(itdb->tracks);
    outcome.cloudOnly = answer.records.cloud_only;
    answer.records = LibraryRecords();  // the database holds all of it now
    pass();  // between the decode and the host's work on the library
    steps->library = Since(&step);
    host.LibraryRead(itdb, outcome.cloudOnly);
    steps->host = Since(&step);
    return outcome;
}

QueryOutcome Query(DeviceSession& session, QueryHost& host) {
    if (!connected || !session.Afc()) return Failed(QueryOutcome::End::kNoDevice, "no iPhone is connected");
    // A request that failed before left the service out of step.
    if ((session.Broken() || session.Error() != 0) && !session.Renew())
        return Failed(QueryOutcome::End::kNoDevice, "no iPhone is connected");
    Snapshot snapshot(session);
    std::string message;
    // A fault on this computer, not the device's: say which.
    if (!snapshot.Take(&message)) return Failed(QueryOutcome::End::kLocalFault, message);
    const unsigned long generation = session.Generation();
    const std::string udid = session.Udid();
    JobPass pass(host, session);
    snapshot.pass = [&pass] { pass(); };
    QueryOutcome::Steps steps;
    auto step = Clock::now();
    // Unplugged, plugged in again or stopped: the snapshot would be torn.
    const auto progress = [&](uint64_t done, uint64_t total) {
        if (total > 0) host.Progress(done, total);
        pass();
        return session.Generation() == generation && !host.StopRequested();
    };
    snapshot.Dump(progress);
    steps.walk = Since(&step);

    // From here the query replaces the library, whatever its outcome. The
    // old one goes once the first block of the largest file is in, while
    // the next ones come (the copy reads a few blocks ahead).
    bool released = false;
    size_t largest = 0;
    const auto release = [&] {
        if (released) return;
        released = true;
        host.ReleasePrevious();
    };
    // The reader reads the database as it comes in, and its tracks are made
    // as they come, during the copy too.
    FollowingReader reader;
    ItdbBuilder builder;
    SnapshotWatch watch;
    watch.files = [&](const std::vector<std::pair<std::string, uint64_t>>& files) {
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].second > files[largest].second) largest = i;
        reader.Start(snapshot.root, files);
    };
    watch.have = [&](size_t index, uint64_t bytes) {
        reader.Have(index, bytes);
        if (index == largest) release();
        reader.Drain([&](const LibraryRecords& records) {
            const size_t before = builder.Tracks().size();
            if (builder.AddTracks(records)) host.TracksMade(builder, before);
        });
    };
    watch.end = [&reader](size_t index, bool whole) { reader.End(index, whole); };
    // A walk the service ended midway found less than there is.
    QueryOutcome outcome;
    const bool walked = !ServiceEnded(session, host, &outcome);
    const int copied = walked && progress(0, 0) ? snapshot.Copy(progress, &watch) : 1;
    host.Progress(0, 0);
    release();
    steps.copy = Since(&step);

    if (!walked || (copied != 0 && copied != -1 && ServiceEnded(session, host, &outcome))) {
        // said above
    } else if (copied == -1) {
        const std::string& root = snapshot.root;
        outcome = Failed(QueryOutcome::End::kLocalFault,
                         "Cannot write to " + root.substr(0, root.rfind('/')) + ": " + snapshot.error + ".");
    } else if (copied == -2) {
        outcome = UnpluggedMeanwhile(session, generation, pass)
                      ? Failed(QueryOutcome::End::kNoDevice, "the iPhone was disconnected during the query")
                      : Failed(QueryOutcome::End::kUnreadable, snapshot.error);
    } else if (copied == 1) {
        outcome = Failed(QueryOutcome::End::kNoDevice, host.StopRequested() ? "the query was stopped"
                                                                            : "the iPhone was disconnected during the query");
    } else {
        // The snapshot's copies go while the host makes its list of them:
        // unlinking tens of MB takes tens of milliseconds. Nothing else
        // touches the snapshot meanwhile.
        std::thread removal;
        const auto read = [&removal, &snapshot] {
            try {
                removal = std::thread([&snapshot] { snapshot.Remove(); });
            } catch (const std::system_error&) {
                // removed below
            }
        };
        outcome = Build(snapshot.root, reader, builder, host, pass, read, &steps);
        step = Clock::now();
        reader.Stop();
        if (removal.joinable()) {
            removal.join();
            snapshot.files.clear();  // removed
        }
    }
    reader.Stop();  // before its files go
    snapshot.Remove();
    snapshot.Release();
    if (pass.Interrupted() || copied == -2 || session.Error() != 0) session.MarkBroken();
    steps.rest = Since(&step);
    outcome.steps = steps;
    outcome.udid = udid;
    return outcome;
}

}  // namespace

QueryOutcome RunQuery(DeviceSession& session, QueryHost& host) {
    QueryOutcome outcome = Query(session, host);
    const QueryOutcome::Steps& s = outcome.steps;
    // Only a query that reached the device has steps to tell.
    if (s.walk > 0) diag::Say("Query steps: walk %.3f s, copy %.3f s, answer after the copy %.3f s, library %.3f s, shown %.3f s, "
              "rest %.3f s",
              s.walk, s.copy, s.answer, s.library, s.host, s.rest);
    // Scripts and tests read how the query ended from its last line.
    if (outcome.end == QueryOutcome::End::kRead)
        diag::Say("Query ended: %u tracks listed, %u only in the cloud.", outcome.tracks, outcome.cloudOnly);
    else
        diag::Say("Query failed: %s", Sentence(outcome.why).c_str());
    return outcome;
}

std::string QueryOutcomeText(const QueryOutcome& outcome) {
    switch (outcome.end) {
    case QueryOutcome::End::kRead: {
        std::string text = "Ready to copy.";
        if (outcome.cloudOnly == 1)
            text += " 1 item is stored only in the cloud and cannot be copied.";
        else if (outcome.cloudOnly > 1)
            text += " " + std::to_string(outcome.cloudOnly) + " items are stored only in the cloud and cannot be copied.";
        return text;
    }
    case QueryOutcome::End::kLocalFault: return outcome.why;
    case QueryOutcome::End::kUnreadable:
        return "The music library on the iPhone could not be read: " + Sentence(outcome.why);
    case QueryOutcome::End::kStalled: return "The iPhone stopped answering.";
    case QueryOutcome::End::kNoDevice: break;
    }
    return kNoDeviceText;
}
