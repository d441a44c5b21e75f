#pragma once
// The program's log file on the host: appended to, each entry handed to the system at once, and
// held exclusively so that a second instance cannot write into it. The program runs as root in
// a folder that is outside input, so the name is never followed through a link and a file that
// someone else could have planted there is refused rather than written into.
//
// Threads: Append from one thread at a time (the caller serialises entries).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

class LogFile {
public:
    // Opens path for appending, creating it (mode 0644) when it is missing. Null with *why (a
    // reason a person reads) when it cannot be opened, or when it is a link, no regular file, a
    // file of another user's (ours and, under sudo or pkexec, the invoking user's are taken:
    // plat::InvokingUserId), a file with more than one name (a hard link), or held by another
    // process.
    static std::unique_ptr<LogFile> Open(const std::string& path, std::string* why);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes every byte (short writes are continued). False when the file takes no more, with
    // *why (a reason a person reads) when why is not null.
    [[nodiscard]] bool Append(std::string_view bytes, std::string* why = nullptr);

private:
    explicit LogFile(int fd) : m_fd(fd) {}
    int m_fd;
};

// A time as the local time zone shows it, formatted as strftime's format says; empty when the
// time cannot be turned into a date.
std::string LocalTimeText(int64_t secondsSinceEpoch, const char* format);

}  // namespace plat
