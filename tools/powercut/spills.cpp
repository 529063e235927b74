#include "spills.h"

#include "iolog.h"

#include <unordered_map>

namespace zelto::powercut {

int spilledTransactions(const std::vector<Record> &log, const std::string &database)
{
    using iolog::Kind;
    const std::string journal = database + "-journal";
    std::unordered_map<int, std::string> names; // descriptor: the file it opened
    // Since the last end of a transaction (the file's sync, its journal's
    // header written from the start, cut or removed): the file was written,
    // and that transaction was counted.
    bool fileWritten = false;
    bool counted = false;
    int count = 0;
    const auto ended = [&] { fileWritten = counted = false; };
    for (const Record &record : log) {
        const auto kind = Kind(record.kind);
        if (kind == Kind::Open) {
            names[record.fd] = record.name;
            continue;
        }
        if (kind == Kind::Close) {
            names.erase(record.fd);
            continue;
        }
        if (kind == Kind::Unlink && record.name == journal) {
            ended();
            continue;
        }
        const auto named = names.find(record.fd);
        if (named == names.end())
            continue;
        if (named->second == database) {
            if (kind == Kind::Write)
                fileWritten = true;
            else if (kind == Kind::Sync)
                ended();
        } else if (named->second == journal) {
            if ((kind == Kind::Write && record.a == 0) || kind == Kind::Truncate) {
                ended();
            } else if (kind == Kind::Write && fileWritten && !counted) {
                counted = true;
                ++count;
            }
        }
    }
    return count;
}

} // namespace zelto::powercut
