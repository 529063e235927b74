#include "cutmodel.h"

#include "iolog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace zelto::powercut {

using iolog::Kind;
namespace fs = std::filesystem;

std::vector<Record> readLog(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw LogError("cannot read the log " + path);
    std::vector<Record> log;
    iolog::RecordHeader header{};
    while (in.read(reinterpret_cast<char *>(&header), sizeof header)) {
        Record r;
        r.kind = header.kind;
        r.fd = header.fd;
        r.a = header.a;
        r.b = header.b;
        std::string name(header.nameSize, '\0');
        r.data.resize(header.dataSize);
        if (!in.read(name.data(), std::streamsize(name.size()))
            || !in.read(r.data.data(), std::streamsize(r.data.size())))
            throw LogError("the log ends inside a record: " + path);
        if (r.kind == std::uint32_t(Kind::Rename)) {
            r.to = name.substr(std::size_t(r.a));
            name.resize(std::size_t(r.a));
        }
        r.name = std::move(name);
        log.push_back(std::move(r));
    }
    return log;
}

Files readFolder(const std::string &path)
{
    Files files;
    for (const auto &entry : fs::directory_iterator(path)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in),
                                                              std::istreambuf_iterator<char>());
    }
    return files;
}

void writeFolder(const std::string &path, const Files &files)
{
    fs::create_directories(path);
    for (const auto &entry : fs::directory_iterator(path))
        if (entry.is_regular_file())
            fs::remove(entry.path());
    for (const auto &[name, bytes] : files) {
        std::ofstream out(fs::path(path) / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
}

namespace {

constexpr int kFolder = -2;
constexpr std::int64_t kSector = 512; // the weaker disk's unit of a torn write

enum class EventType { Create, Unlink, Rename, Write, Size, Sync };

// True for the events that change the folder's names (made, removed, renamed).
bool changesName(EventType type)
{
    return type == EventType::Create || type == EventType::Unlink || type == EventType::Rename;
}

} // namespace

// One change of the log, on the model's files (ids) instead of descriptors.
struct CutModel::Event {
    EventType type;
    int file = -1;
    std::int64_t offset = 0; // a write's; a size's new size
    const Record *record = nullptr;
    // Its place among the changes of names and sizes; -1 when it is none.
    int meta = -1;
};

struct CutModel::Replay {
    std::vector<Event> events;
    std::map<std::string, int> names;  // at the start
    std::vector<std::string> contents; // at the start, by id
    std::vector<int> lastSync;         // the event index of each file's last sync; -1: none
    std::vector<std::size_t> reach;    // the most bytes each file holds at any event, by id
    int metaCount = 0;
    int barrier = 0;              // changes of names and sizes that surely survive
    std::vector<int> nameChanges; // meta places of the changes of names
    std::vector<int> freeWrites;  // event indices of writes that may be lost
    // The free writes of the file the record just after the cut syncs
    // (none when that record is no sync of a file).
    std::vector<int> writesBeforeSync;
    // The weaker disk's: the events before the folder's last sync, and the
    // event indices of the changes of names.
    int folderSynced = 0;
    std::vector<int> nameEvents;
};

// A folder rebuilt from a replay's events: the names, each file's bytes and
// size, starting as the folder was when the recording began.
struct CutModel::Folder {
    std::map<std::string, int> names;
    std::vector<std::string> buffer;
    std::vector<std::int64_t> size;

    // Each file's bytes held at the most it may grow to, so that they are
    // never moved as the events grow it.
    explicit Folder(const Replay &rp) : names(rp.names), buffer(rp.contents.size())
    {
        size.reserve(buffer.size());
        for (std::size_t f = 0; f < buffer.size(); ++f) {
            buffer[f].reserve(rp.reach[f]);
            buffer[f] = rp.contents[f];
            size.push_back(std::int64_t(rp.contents[f].size()));
        }
    }
    // Applies a change of name (changesName(e.type)) to the names.
    void changeName(const Event &e)
    {
        if (e.type == EventType::Create) {
            names[e.record->name] = e.file;
            return;
        }
        names.erase(e.record->name);
        if (e.type == EventType::Rename)
            names[e.record->to] = e.file;
    }
    // Cuts or extends the file of a size event to the size it gives.
    void resize(const Event &e)
    {
        const std::size_t f = std::size_t(e.file);
        size[f] = e.offset;
        buffer[f].resize(std::size_t(e.offset), '\0');
    }
    // Grows the file's buffer, zeros, to hold `end` bytes at least.
    void reserve(std::size_t f, std::size_t end)
    {
        if (buffer[f].size() < end)
            buffer[f].resize(end, '\0');
    }
    // The files under their names, each cut or padded with zeros to its
    // size, their bytes taken out of the folder (the last name of a file
    // takes them, any other a copy).
    Files takeFiles()
    {
        std::map<int, int> namesLeft;
        for (const auto &[name, id] : names)
            ++namesLeft[id];
        Files out;
        for (const auto &[name, id] : names) {
            std::string &held = buffer[std::size_t(id)];
            std::string bytes = --namesLeft[id] == 0 ? std::move(held) : held;
            bytes.resize(std::size_t(size[std::size_t(id)]), '\0');
            out[name] = std::move(bytes);
        }
        return out;
    }
};

CutModel::CutModel(Files before, std::vector<Record> log) : m_before(std::move(before)), m_log(std::move(log))
{
    for (const Record &r : m_log)
        if (r.kind == std::uint32_t(Kind::Appeared))
            throw LogError("a file came into the folder from outside it: " + r.name);
}

// Follows the log's records, in turn, into a replay: the folder's names,
// files' sizes and open descriptors as the records leave them.
struct CutModel::Replayer {
    static constexpr int kUnknown = -1;

    Replay rp;
    std::map<std::string, int> live;
    std::vector<std::int64_t> size;
    std::vector<bool> metaDirty; // a change of name or size since the file's last sync
    std::unordered_map<int, int> fds;

    explicit Replayer(const Files &before)
    {
        for (const auto &[name, bytes] : before) {
            rp.names[name] = live[name] = int(rp.contents.size());
            rp.contents.push_back(bytes);
            size.push_back(std::int64_t(bytes.size()));
        }
        metaDirty.assign(rp.contents.size(), false);
    }

    // A new, empty file's id.
    int newFile()
    {
        rp.contents.emplace_back();
        size.push_back(0);
        metaDirty.push_back(true);
        return int(rp.contents.size()) - 1;
    }
    // Appends the event; `meta` when it changes a name or a size.
    void add(Event e, bool meta)
    {
        if (meta) {
            e.meta = rp.metaCount++;
            if (changesName(e.type)) {
                rp.nameChanges.push_back(e.meta);
                rp.nameEvents.push_back(int(rp.events.size()));
            }
        }
        rp.events.push_back(e);
    }
    // The file id a descriptor is open on, kFolder, or kUnknown.
    int fileOf(int fd) const
    {
        const auto f = fds.find(fd);
        return f == fds.end() ? kUnknown : f->second;
    }
    // Gives file `id` the size `to`; true when that changed it.
    bool setSize(int id, std::int64_t to)
    {
        if (size[std::size_t(id)] == to)
            return false;
        size[std::size_t(id)] = to;
        metaDirty[std::size_t(id)] = true;
        return true;
    }

    void open(const Record &r)
    {
        if (r.name.empty()) {
            fds[r.fd] = kFolder;
            return;
        }
        int id;
        if (r.a == 1 || !live.count(r.name)) {
            id = newFile();
            live[r.name] = id;
            add({EventType::Create, id, 0, &r}, true);
        } else {
            id = live[r.name];
        }
        fds[r.fd] = id;
        if (r.b == 1 && setSize(id, 0))
            add({EventType::Size, id, 0, &r}, true);
    }
    void write(const Record &r)
    {
        const int id = fileOf(r.fd);
        if (id < 0)
            return;
        const bool extends = r.a + r.b > size[std::size_t(id)];
        if (extends)
            setSize(id, r.a + r.b);
        add({EventType::Write, id, r.a, &r}, extends);
    }
    void truncate(const Record &r)
    {
        const int id = fileOf(r.fd);
        if (id >= 0 && setSize(id, r.a))
            add({EventType::Size, id, r.a, &r}, true);
    }
    void sync(const Record &r)
    {
        const int id = fileOf(r.fd);
        if (id == kUnknown)
            return;
        if (id == kFolder) {
            rp.barrier = rp.metaCount;
            rp.folderSynced = int(rp.events.size());
            return;
        }
        const bool fsync = r.a == 0;
        if (fsync || metaDirty[std::size_t(id)])
            rp.barrier = rp.metaCount;
        metaDirty[std::size_t(id)] = false;
        add({EventType::Sync, id, 0, &r}, false);
    }
    void unlink(const Record &r)
    {
        if (live.erase(r.name))
            add({EventType::Unlink, -1, 0, &r}, true);
    }
    void rename(const Record &r)
    {
        if (const auto from = live.find(r.name); from != live.end()) {
            const int id = from->second;
            live.erase(from);
            live[r.to] = id;
            add({EventType::Rename, id, 0, &r}, true);
        }
    }
    // Follows one record of the log; those that change nothing modelled are passed over.
    void follow(const Record &r)
    {
        switch (Kind(r.kind)) {
        case Kind::Open:
            open(r);
            break;
        case Kind::Close:
            fds.erase(r.fd);
            break;
        case Kind::Write:
            write(r);
            break;
        case Kind::Truncate:
            truncate(r);
            break;
        case Kind::Sync:
            sync(r);
            break;
        case Kind::Unlink:
            unlink(r);
            break;
        case Kind::Rename:
            rename(r);
            break;
        default:
            break;
        }
    }
    // The replay, with each file's last sync and the writes after it.
    Replay finish() &&
    {
        rp.lastSync.assign(rp.contents.size(), -1);
        rp.reach.resize(rp.contents.size());
        for (std::size_t f = 0; f < rp.contents.size(); ++f)
            rp.reach[f] = rp.contents[f].size();
        for (std::size_t i = 0; i < rp.events.size(); ++i) {
            const Event &e = rp.events[i];
            if (e.type == EventType::Sync)
                rp.lastSync[std::size_t(e.file)] = int(i);
            else if (e.type == EventType::Write)
                rp.reach[std::size_t(e.file)] = std::max(rp.reach[std::size_t(e.file)],
                                                         std::size_t(e.offset) + e.record->data.size());
            else if (e.type == EventType::Size)
                rp.reach[std::size_t(e.file)] = std::max(rp.reach[std::size_t(e.file)], std::size_t(e.offset));
        }
        for (std::size_t i = 0; i < rp.events.size(); ++i) {
            const Event &e = rp.events[i];
            if (e.type == EventType::Write && int(i) > rp.lastSync[std::size_t(e.file)])
                rp.freeWrites.push_back(int(i));
        }
        return std::move(rp);
    }
};

CutModel::Replay CutModel::replay(std::size_t cut) const
{
    Replayer replayer(m_before);
    for (std::size_t i = 0; i < cut && i < m_log.size(); ++i)
        replayer.follow(m_log[i]);
    const int syncing = cut < m_log.size() && m_log[cut].kind == std::uint32_t(Kind::Sync)
                            ? replayer.fileOf(m_log[cut].fd)
                            : Replayer::kUnknown;
    Replay rp = std::move(replayer).finish();
    for (const int w : rp.freeWrites)
        if (syncing >= 0 && rp.events[std::size_t(w)].file == syncing)
            rp.writesBeforeSync.push_back(w);
    return rp;
}

std::vector<std::size_t> CutModel::syncBoundaries() const
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < m_log.size(); ++i)
        if (m_log[i].kind == std::uint32_t(Kind::Sync))
            cuts.push_back(i + 1);
    return cuts;
}

std::vector<std::size_t> CutModel::unsyncedWritePoints() const
{
    const Replay rp = replay(m_log.size());
    auto recordOf = [this](const Event &e) { return std::size_t(e.record - m_log.data()); };
    // From the last event back: each file's next sync (a record index), and
    // the spans [write + 1, sync] counted in (begins - ends) at each point.
    std::vector<std::optional<std::size_t>> nextSync(rp.contents.size());
    std::vector<int> opened(m_log.size() + 2, 0);
    for (auto e = rp.events.rbegin(); e != rp.events.rend(); ++e) {
        if (e->file < 0)
            continue;
        const std::size_t f = std::size_t(e->file);
        if (e->type == EventType::Sync) {
            nextSync[f] = recordOf(*e);
        } else if (e->type == EventType::Write && nextSync[f]) {
            ++opened[recordOf(*e) + 1];
            --opened[*nextSync[f] + 1];
        }
    }
    std::vector<std::size_t> cuts;
    int spans = 0;
    for (std::size_t cut = 0; cut <= m_log.size(); ++cut)
        if ((spans += opened[cut]) > 0)
            cuts.push_back(cut);
    return cuts;
}

std::vector<std::size_t> CutModel::unsyncedNamePoints() const
{
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::size_t> cuts;
    std::size_t changed = kNone; // the first change of a name since the last sync
    for (std::size_t i = 0; i < m_log.size(); ++i) {
        const Kind kind = Kind(m_log[i].kind);
        const bool made = kind == Kind::Open && m_log[i].a == 1 && !m_log[i].name.empty();
        if (kind == Kind::Unlink || kind == Kind::Rename || made) {
            if (changed == kNone)
                changed = i + 1;
        } else if (kind == Kind::Sync && changed != kNone) {
            for (std::size_t cut = changed; cut <= i; ++cut)
                cuts.push_back(cut);
            changed = kNone;
        }
    }
    if (changed != kNone) // (nothing synced the last changes: every later point)
        for (std::size_t cut = changed; cut <= m_log.size(); ++cut)
            cuts.push_back(cut);
    return cuts;
}

std::vector<std::string> CutModel::marksBefore(std::size_t cut) const
{
    std::vector<std::string> marks;
    for (std::size_t i = 0; i < cut && i < m_log.size(); ++i)
        if (m_log[i].kind == std::uint32_t(Kind::Mark))
            marks.push_back(m_log[i].name);
    return marks;
}

std::vector<Outcome> CutModel::outcomes(std::size_t cut, std::mt19937 &random, int randomDraws, Disk disk) const
{
    const Replay rp = replay(cut);
    return disk == Disk::Ext4Ordered ? ordered(rp, random, randomDraws) : unordered(rp, random, randomDraws);
}

Files CutModel::orderedFolder(const Replay &rp, int kept, const std::function<bool(int)> &keepWrite)
{
    Folder folder(rp);
    for (std::size_t i = 0; i < rp.events.size(); ++i) {
        const Event &e = rp.events[i];
        const bool metaKept = e.meta >= 0 && e.meta < kept;
        if (changesName(e.type)) {
            if (metaKept)
                folder.changeName(e);
        } else if (e.type == EventType::Write) {
            const std::size_t f = std::size_t(e.file);
            const bool synced = int(i) < rp.lastSync[f];
            const std::string &data = e.record->data;
            if (synced || metaKept || keepWrite(int(i))) {
                folder.reserve(f, std::size_t(e.offset) + data.size());
                std::copy(data.begin(), data.end(), folder.buffer[f].begin() + std::ptrdiff_t(e.offset));
            }
            if (metaKept)
                folder.size[f] = std::max(folder.size[f], e.offset + std::int64_t(data.size()));
        } else if (e.type == EventType::Size && metaKept) {
            folder.resize(e);
        }
    }
    return folder.takeFiles();
}

std::vector<Outcome> CutModel::ordered(const Replay &rp, std::mt19937 &random, int randomDraws) const
{
    // Where the changes of names and sizes may stop.
    std::set<int> stops{rp.barrier, rp.metaCount};
    for (const int m : rp.nameChanges)
        if (m >= rp.barrier) {
            stops.insert(m);
            stops.insert(m + 1);
        }
    std::uniform_int_distribution<int> anyStop(rp.barrier, rp.metaCount);
    stops.insert(anyStop(random));
    stops.insert(anyStop(random));

    std::set<int> filesWithFreeWrites;
    for (const int w : rp.freeWrites)
        filesWithFreeWrites.insert(rp.events[std::size_t(w)].file);

    DistinctOutcomes out;
    auto offer = [&out](const std::string &how, Files files) { out.offer(how, std::move(files)); };
    for (const int stop : stops) {
        const std::string at = "names and sizes to " + std::to_string(stop) + " of " + std::to_string(rp.metaCount)
                               + " (surely " + std::to_string(rp.barrier) + ")";
        offer(at + ", every unsynced write kept", orderedFolder(rp, stop, [](int) { return true; }));
        offer(at + ", every unsynced write lost", orderedFolder(rp, stop, [](int) { return false; }));
        for (const int f : filesWithFreeWrites) {
            auto ofFile = [&rp, f](int w) { return rp.events[std::size_t(w)].file == f; };
            offer(at + ", unsynced writes kept in one file only", orderedFolder(rp, stop, ofFile));
            offer(at + ", unsynced writes lost in one file only",
                  orderedFolder(rp, stop, [&](int w) { return !ofFile(w); }));
        }
        if (stop == rp.metaCount)
            for (const int lost : rp.writesBeforeSync)
                offer(at + ", one unsynced write of the file about to be synced lost",
                      orderedFolder(rp, stop, [lost](int w) { return w != lost; }));
        for (int d = 0; d < randomDraws; ++d) {
            std::unordered_set<int> kept;
            for (const int w : rp.freeWrites)
                if (random() & 1u)
                    kept.insert(w);
            offer(at + ", unsynced writes kept at random",
                  orderedFolder(rp, stop, [&](int w) { return kept.count(w) > 0; }));
        }
    }
    return out.take();
}

// Which unsynced changes the weaker disk keeps: the changes of names up to
// `names` of those after the folder's sync; a size change, a write's sector.
struct CutModel::Keep {
    std::size_t names;
    std::function<bool(int event)> size;
    std::function<bool(int event, std::int64_t sector)> sector;
};

Files CutModel::unorderedFolder(const Replay &rp, const Keep &keep)
{
    Folder folder(rp);
    std::size_t namesSeen = 0;
    for (std::size_t i = 0; i < rp.events.size(); ++i) {
        const Event &e = rp.events[i];
        const bool synced = e.file >= 0 && int(i) < rp.lastSync[std::size_t(e.file)];
        if (changesName(e.type)) {
            const bool nameKept = int(i) < rp.folderSynced || namesSeen++ < keep.names;
            if (nameKept)
                folder.changeName(e);
        } else if (e.type == EventType::Write) {
            const std::size_t f = std::size_t(e.file);
            const std::string &data = e.record->data;
            const std::int64_t end = e.offset + std::int64_t(data.size());
            folder.reserve(f, std::size_t(end));
            for (std::int64_t from = e.offset; from < end;) {
                const std::int64_t sector = from / kSector;
                const std::int64_t to = std::min(end, (sector + 1) * kSector);
                if (synced || keep.sector(int(i), sector))
                    std::copy(data.begin() + (from - e.offset), data.begin() + (to - e.offset),
                              folder.buffer[f].begin() + from);
                from = to;
            }
            if (e.meta >= 0 && (synced || keep.size(int(i))))
                folder.size[f] = std::max(folder.size[f], end);
        } else if (e.type == EventType::Size && (synced || keep.size(int(i)))) {
            folder.resize(e);
        }
    }
    return folder.takeFiles();
}

std::vector<Outcome> CutModel::unordered(const Replay &rp, std::mt19937 &random, int randomDraws) const
{
    constexpr std::size_t kNameStops = 8;
    std::size_t laterNames = 0;
    for (const int n : rp.nameEvents)
        if (n >= rp.folderSynced)
            ++laterNames;
    DistinctOutcomes out;
    const auto all = [](auto...) { return true; };
    const auto none = [](auto...) { return false; };
    // Every point the changes of names may stop at, or a few of many.
    std::set<std::size_t> stops{0, laterNames};
    std::uniform_int_distribution<std::size_t> anyStop(0, laterNames);
    for (std::size_t n = 0; n <= laterNames && n < kNameStops; ++n)
        stops.insert(laterNames <= kNameStops ? n : anyStop(random));
    for (const std::size_t names : stops) {
        const std::string at = "names to " + std::to_string(names) + " of " + std::to_string(laterNames) + " unsynced";
        out.offer(at + ", every unsynced change kept", unorderedFolder(rp, {names, all, all}));
        out.offer(at + ", every unsynced change lost", unorderedFolder(rp, {names, none, none}));
        out.offer(at + ", sizes kept without their data", unorderedFolder(rp, {names, all, none}));
        if (names == laterNames)
            for (const int lost : rp.writesBeforeSync)
                out.offer(at + ", one unsynced write of the file about to be synced lost",
                          unorderedFolder(rp, {names, all, [lost](int event, std::int64_t) { return event != lost; }}));
        for (int d = 0; d < std::max(2, randomDraws); ++d) {
            const std::uint32_t salt = random();
            // A fair coin for each (change, sector), the same every time it is asked.
            auto coin = [salt](std::uint64_t a, std::uint64_t b) {
                std::uint64_t z = salt + a * 0x9e3779b97f4a7c15ull + b * 0xc2b2ae3d27d4eb4full;
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                return ((z ^ (z >> 31)) >> 63) != 0;
            };
            out.offer(at + ", sizes and sectors kept at random",
                      unorderedFolder(rp, {names, [&coin](int event) { return coin(std::uint64_t(event), ~0ull); },
                                           [&coin](int event, std::int64_t sector) {
                                               return coin(std::uint64_t(event), std::uint64_t(sector));
                                           }}));
        }
    }
    return out.take();
}

std::size_t DistinctOutcomes::hashOf(const Files &files)
{
    std::size_t h = files.size();
    for (const auto &[name, bytes] : files)
        h = h * 1000003u ^ std::hash<std::string>{}(name) ^ (std::hash<std::string>{}(bytes) << 1);
    return h;
}

bool DistinctOutcomes::offer(std::string how, Files files)
{
    const std::size_t h = m_hash(files);
    const auto [from, to] = m_byHash.equal_range(h);
    for (auto it = from; it != to; ++it)
        if (m_outcomes[it->second].files == files)
            return false;
    m_byHash.emplace(h, m_outcomes.size());
    m_outcomes.push_back({std::move(how), std::move(files), h});
    return true;
}

} // namespace zelto::powercut
