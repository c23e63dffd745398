// Overlapped writes issued one after the other on one handle, none waited
// for before the next, while the echo is read: do their bytes reach the
// line in the order of the calls? Windows' serial driver queues the writes
// of a handle and sends them in turn. Wine does not always: when the
// pseudo-terminal is full, a write that waits for room can be overtaken by
// a later one (19 of 60 rounds with every core of the machine kept busy,
// none of 60 on an idle one). So the library hands the driver one
// write at a time (src/win/device_ownership.cpp). The program prints the
// rounds that came back out of order; the checks hold whatever the timing:
// every write completes whole, and every byte comes back once.
#include "raw_test.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr DWORD write_size = 4096;
constexpr int writes_per_round = 64;
constexpr int rounds = 20;

// Bytes that name their write and their place in it.
std::string write_bytes(int round, int index)
{
    std::string data(write_size, '\0');
    for (DWORD i = 0; i < write_size; i += 4) {
        const unsigned word = (unsigned(round) << 24) | (unsigned(index) << 16) | (i / 4);
        for (int b = 0; b < 4; ++b)
            data[i + b] = char((word >> (8 * (3 - b))) & 0xff);
    }
    return data;
}

// Reads what is queued into `echo`; an overlapped read of an empty queue
// stays pending on Wine.
void read_queued(HANDLE port, std::string &echo)
{
    const DWORD queued = raw::queued_input(port);
    if (queued == 0)
        return;
    std::string buffer(queued, '\0');
    raw::Overlapped read;
    DWORD got = 0;
    if (!ReadFile(port, buffer.data(), queued, &got, &read.io)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return;
        raw::await(read.io.hEvent, "ReadFile");
        GetOverlappedResult(port, &read.io, &got, FALSE);
    }
    echo.append(buffer.data(), got);
}

// The 4-byte words of `bytes`, sorted: equal for two runs of the same
// writes in any order.
std::vector<std::string> sorted_words(const std::string &bytes)
{
    std::vector<std::string> words;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        words.push_back(bytes.substr(i, 4));
    std::sort(words.begin(), words.end());
    return words;
}

// The round's offset where the echo first differs from the calls' order,
// or -1 when it is all in order.
long long run_round(HANDLE port, int round)
{
    std::string expected;
    std::vector<std::unique_ptr<raw::Overlapped>> pending;
    std::vector<std::string> buffers;
    for (int i = 0; i < writes_per_round; ++i)
        buffers.push_back(write_bytes(round, i));
    for (int i = 0; i < writes_per_round; ++i) {
        pending.push_back(std::make_unique<raw::Overlapped>());
        DWORD written = 0;
        const BOOL done = WriteFile(port, buffers[i].data(), write_size, &written, &pending.back()->io);
        CHECK("WriteFile starts", done || GetLastError() == ERROR_IO_PENDING);
        expected += buffers[i];
    }
    std::string echo;
    const DWORD start = GetTickCount();
    while (echo.size() < expected.size() && GetTickCount() - start < raw::liveness_bound_ms) {
        read_queued(port, echo);
        Sleep(1);
    }
    CHECK("the whole echo came back", echo.size() == expected.size());
    for (auto &write : pending) {
        raw::await(write->io.hEvent, "WriteFile");
        DWORD sent = 0;
        CHECK("each write completed whole",
              GetOverlappedResult(port, &write->io, &sent, FALSE) && sent == write_size);
    }
    CHECK("every byte came back once", sorted_words(echo) == sorted_words(expected));
    for (size_t i = 0; i < echo.size() && i < expected.size(); ++i) {
        if (echo[i] != expected[i])
            return static_cast<long long>(i);
    }
    return -1;
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(true);
    if (!CHECK("open the port overlapped", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    CHECK("plain line", raw::set_plain_line(port));
    CHECK("reads return what is queued", raw::set_timeouts(port, MAXDWORD, 0, 0));
    int reordered = 0;
    for (int round = 0; round < rounds; ++round) {
        const long long differs = run_round(port, round);
        if (differs >= 0) {
            ++reordered;
            std::printf("round %d: the echo leaves the calls' order at byte %lld (write %lld)\n", round,
                        differs, differs / write_size);
        }
    }
    std::printf("%d of %d rounds of %d overlapped writes of %lu B came back out of order\n", reordered, rounds,
                writes_per_round, static_cast<unsigned long>(write_size));
    CloseHandle(port);
    return raw::finish();
}
