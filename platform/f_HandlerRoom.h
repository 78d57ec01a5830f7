// Memory for the few Asio handlers that another thread posts to a request's
// io_context (the end of a name lookup, a cancel), made with the request, so
// that such a post allocates nothing. A post that failed for want of memory
// would be lost: the request would wait for it until its deadline, or for
// ever without one. Used through asio::bind_allocator:
//
//   asio::post(io_, asio::bind_allocator(THandlerAllocator<void>(&room_), handler));
//
// A handler larger than a slot, or one posted while every slot is taken,
// gets memory of its own. The room must outlive the io_context (handlers
// still queued give their memory back when the io_context goes).
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace upcheck {

class THandlerRoom {
public:
    THandlerRoom() = default;
    THandlerRoom(const THandlerRoom&) = delete;
    THandlerRoom& operator=(const THandlerRoom&) = delete;

    // Any thread may take and give back.
    void* Take(std::size_t size) {
        if (size <= kSlotBytes) {
            for (TSlot& slot : FSlots) {
                if (!slot.Taken.exchange(true, std::memory_order_acquire)) return slot.Bytes;
            }
        }
        return ::operator new(size);
    }
    void Give(void* block) noexcept {
        for (TSlot& slot : FSlots) {
            if (block == slot.Bytes) {
                slot.Taken.store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(block);
    }

private:
    static constexpr std::size_t kSlotBytes = 256;
    struct TSlot {
        alignas(std::max_align_t) unsigned char Bytes[kSlotBytes];
        std::atomic<bool> Taken{false};
    };
    TSlot FSlots[2];  // a lookup's end and a cancel may be queued at once
};

template <class T>
class THandlerAllocator {
public:
    using value_type = T;

    explicit THandlerAllocator(THandlerRoom* room) noexcept : FRoom(room) {}
    template <class U>
    THandlerAllocator(const THandlerAllocator<U>& other) noexcept : FRoom(other.Room()) {}

    T* allocate(std::size_t count) { return static_cast<T*>(FRoom->Take(count * sizeof(T))); }
    void deallocate(T* block, std::size_t) noexcept { FRoom->Give(block); }

    THandlerRoom* Room() const noexcept { return FRoom; }
    template <class U>
    bool operator==(const THandlerAllocator<U>& other) const noexcept {
        return FRoom == other.Room();
    }
    template <class U>
    bool operator!=(const THandlerAllocator<U>& other) const noexcept {
        return FRoom != other.Room();
    }

private:
    THandlerRoom* FRoom;
};

}  // namespace upcheck
