#ifndef CHUNKQUEUE_P_H
#define CHUNKQUEUE_P_H

// Internal to the library; not installed.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

/*
 * Bytes in order, kept in chunks of a fixed size: taking bytes from the front
 * costs what is taken, never a move of what stays, and a drained queue holds
 * no memory. Appending allocates, so it may throw std::bad_alloc; the callers
 * that take outside input catch it.
 */
class ChunkQueue
{
public:
    static constexpr std::size_t chunkSize = 64 * 1024;

    std::size_t size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }

    // Room for at least one byte at the back, at most `limit` bytes; commit()
    // says how many were filled.
    char *reserve(std::size_t limit, std::size_t &room)
    {
        if (chunks_.empty() || backEnd_ == chunkSize) {
            chunks_.emplace_back(new char[chunkSize]);
            backEnd_ = 0;
        }
        room = std::min(limit, chunkSize - backEnd_);
        return chunks_.back().get() + backEnd_;
    }

    void commit(std::size_t count)
    {
        backEnd_ += count;
        size_ += count;
        // A reservation that got nothing leaves no empty chunk behind.
        if (size_ == 0)
            clear();
    }

    // All or nothing: every chunk is allocated before a byte is stored.
    void append(const char *data, std::size_t count)
    {
        const std::size_t spare = chunks_.empty() ? 0 : chunkSize - backEnd_;
        std::deque<std::unique_ptr<char[]>> fresh;
        if (count > spare) {
            for (std::size_t i = (count - spare + chunkSize - 1) / chunkSize; i > 0; --i)
                fresh.emplace_back(new char[chunkSize]);
        }
        const std::size_t first = std::min(count, spare);
        if (first > 0) {
            std::memcpy(chunks_.back().get() + backEnd_, data, first);
            backEnd_ += first;
        }
        std::size_t done = first;
        for (auto &chunk : fresh) {
            const std::size_t step = std::min(chunkSize, count - done);
            std::memcpy(chunk.get(), data + done, step);
            chunks_.push_back(std::move(chunk));
            backEnd_ = step;
            done += step;
        }
        size_ += count;
    }

    // The contiguous bytes at the front.
    const char *front(std::size_t &count) const
    {
        if (size_ == 0) {
            count = 0;
            return nullptr;
        }
        const std::size_t end = chunks_.size() == 1 ? backEnd_ : chunkSize;
        count = end - frontBegin_;
        return chunks_.front().get() + frontBegin_;
    }

    void drop(std::size_t count)
    {
        count = std::min(count, size_);
        size_ -= count;
        while (count > 0) {
            const std::size_t end = chunks_.size() == 1 ? backEnd_ : chunkSize;
            const std::size_t step = std::min(count, end - frontBegin_);
            frontBegin_ += step;
            count -= step;
            if (frontBegin_ == end && chunks_.size() > 1) {
                chunks_.pop_front();
                frontBegin_ = 0;
            }
        }
        if (size_ == 0)
            clear();
    }

    // Copies up to `maxSize` bytes from the front and drops them.
    std::size_t take(char *data, std::size_t maxSize)
    {
        std::size_t taken = 0;
        while (taken < maxSize && size_ > 0) {
            std::size_t count = 0;
            const char *bytes = front(count);
            count = std::min(count, maxSize - taken);
            std::memcpy(data + taken, bytes, count);
            drop(count);
            taken += count;
        }
        return taken;
    }

    bool contains(char c) const
    {
        std::size_t begin = frontBegin_;
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            const std::size_t end = i + 1 == chunks_.size() ? backEnd_ : chunkSize;
            if (end > begin && std::memchr(chunks_[i].get() + begin, c, end - begin))
                return true;
            begin = 0;
        }
        return false;
    }

    void clear()
    {
        chunks_.clear();
        frontBegin_ = 0;
        backEnd_ = 0;
        size_ = 0;
    }

private:
    std::deque<std::unique_ptr<char[]>> chunks_;
    // Where the front chunk's bytes begin and the back chunk's end.
    std::size_t frontBegin_ = 0;
    std::size_t backEnd_ = 0;
    std::size_t size_ = 0;
};

#endif
