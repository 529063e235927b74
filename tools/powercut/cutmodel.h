#pragma once

// A folder rebuilt as a power cut could have left it, from the log of
// libzelto_iorecord.so and the folder as it was when the recording began.
//
// The disk is modelled as ext4 with data=ordered (the default) keeps its
// promises, and no more:
// - A file's data and size as of its last fsync or fdatasync are kept.
// - The changes of names and sizes (a file made, removed, renamed, cut,
//   extended) reach the disk in the order they were made (the filesystem's
//   journal commits them in turn): what survives is every such change up to
//   some point, at least up to the last one before a sync that commits the
//   journal (a sync of the folder, a sync of a file made or resized since
//   its last sync, any fsync). Anything from there up to the cut may
//   survive too.
// - A write that extended a file is kept with the size it made, when that
//   size survives (the data is written before the size that shows it).
// - Any other write not synced yet (an overwrite within the file) is kept
//   or lost, each on its own, whatever happened to the others.
// A sector written in part, and a filesystem that shows a size before the
// data (data=writeback), are not modelled.
//
// The outcomes of one cut are a sample of that set: the changes of names
// and sizes up to the first and the last point they may reach and around
// every change of a name, each with every unsynced overwrite kept, none
// kept, those of one file kept and the others lost (and the reverse), and a
// few drawn at random; a cut just before a file's sync also loses each of
// that file's unsynced writes alone, every other change kept.
//
// The weaker disk (Disk::Unordered) keeps fewer promises:
// - A file's data and size as of its last fsync or fdatasync are kept; the
//   changes of names as of the last sync of the folder.
// - The later changes of names survive in the order they were made, up to
//   any point; nothing else keeps an order: each later write, and each later
//   change of a file's size, is kept or lost on its own, a size without the
//   data it shows (zeros there), a write in part, sector by sector (512
//   bytes).
// Its outcomes: the changes of names to every point past the folder's sync,
// each with every unsynced change kept, none, the sizes without their data,
// and a few drawn at random (sizes and sectors each kept or lost); just
// before a file's sync, each of its unsynced writes lost alone.
//
// An outcome is offered once: those whose folders hold the same files with
// the same bytes are one.

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelto::powercut {

// A file name inside the folder and its bytes.
using Files = std::map<std::string, std::string>;

struct Record {
    std::uint32_t kind = 0; // iolog::Kind
    int fd = -1;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::string name;
    std::string to; // a rename's new name
    std::string data;
};

class LogError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The records of a log; throws LogError when it cannot be read.
std::vector<Record> readLog(const std::string &path);

// The files of a folder (not of the folders inside it), and a folder made to
// hold exactly `files` (emptied first).
Files readFolder(const std::string &path);
void writeFolder(const std::string &path, const Files &files);

struct Outcome {
    std::string how; // which choices, in a few words
    Files files;
    std::size_t hash = 0; // of files, by the hash that sorted the outcomes (equal folders, equal hashes)
};

enum class Disk { Ext4Ordered, Unordered };

// The outcomes offered so far, each folder once: those that hold the same
// files with the same bytes are one, whatever their hash (`hash` only
// sorts them).
class DistinctOutcomes
{
public:
    using Hash = std::size_t (*)(const Files &);
    explicit DistinctOutcomes(Hash hash = &hashOf) : m_hash(hash) {}
    // Adds the outcome unless one with the same folder is there; true when added.
    bool offer(std::string how, Files files);
    std::vector<Outcome> take() { return std::move(m_outcomes); }
    static std::size_t hashOf(const Files &files);

private:
    Hash m_hash;
    std::vector<Outcome> m_outcomes;
    std::unordered_multimap<std::size_t, std::size_t> m_byHash; // hash: index in m_outcomes
};

class CutModel
{
public:
    // Throws LogError for a log the model cannot follow (a file brought into
    // the folder from outside).
    CutModel(Files before, std::vector<Record> log);

    std::size_t size() const { return m_log.size(); }
    // The cut points just after each sync.
    std::vector<std::size_t> syncBoundaries() const;
    // Every cut point between a write and the sync of its file that follows
    // it: just after the write, each record after it, up to just before the
    // sync. (A write no sync follows is left out: nothing waited for it.)
    std::vector<std::size_t> unsyncedWritePoints() const;
    // Every cut point between a change of the folder's names (a file made,
    // removed or renamed: a rollback journal's removal at a commit in DELETE
    // mode, a pending file's rename) and the next sync, which may be the
    // folder's: just after the change, each record after it, up to just
    // before that sync. Such a change is no write, and a commit whose end it
    // is may be lost at any of them.
    std::vector<std::size_t> unsyncedNamePoints() const;
    // The folders the first `cut` records may have left (see above);
    // `randomDraws` more drawn with `random`.
    std::vector<Outcome> outcomes(std::size_t cut, std::mt19937 &random, int randomDraws,
                                  Disk disk = Disk::Ext4Ordered) const;
    // The marks made before the cut, in order.
    std::vector<std::string> marksBefore(std::size_t cut) const;

private:
    struct Event;
    struct Replay;
    struct Replayer;
    struct Folder;
    struct Keep;
    // The folder the ext4 model leaves: the changes of names and sizes
    // before the `kept`th, the writes synced, shown by a kept size, or kept
    // by keepWrite(event index).
    static Files orderedFolder(const Replay &rp, int kept, const std::function<bool(int)> &keepWrite);
    // The folder the weaker disk leaves, keeping of the unsynced changes what `keep` says.
    static Files unorderedFolder(const Replay &rp, const Keep &keep);
    Replay replay(std::size_t cut) const;
    std::vector<Outcome> ordered(const Replay &rp, std::mt19937 &random, int randomDraws) const;
    std::vector<Outcome> unordered(const Replay &rp, std::mt19937 &random, int randomDraws) const;

    Files m_before;
    std::vector<Record> m_log;
};

} // namespace zelto::powercut
