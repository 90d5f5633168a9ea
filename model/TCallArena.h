#pragma once
// One mapping that holds the call records of a whole trace, so that the system can back it with
// huge pages: a 1 GB trace needs over a gigabyte of records, and faulting that in 4 KB pages
// costs more than reading the file. Lists that outgrow their share fall back to the heap.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

class TCallArena {
public:
    // An arena of at least `bytes`, or null when the mapping fails. Without hugePages the pages
    // stay small, so that memory grows with what was written when lists fill at many places at once.
    static std::shared_ptr<TCallArena> create(std::size_t bytes, bool hugePages = true);
    ~TCallArena();
    TCallArena(const TCallArena&) = delete;
    TCallArena& operator=(const TCallArena&) = delete;

    // `bytes` from the arena, 64-byte aligned; null when it is used up.
    void* take(std::size_t bytes);
    bool owns(const void* p) const;

private:
    struct Key {};

public:
    TCallArena(Key, char* map, std::size_t mapBytes, char* begin, std::size_t bytes);

private:
    char* map_;
    std::size_t mapBytes_;
    char* begin_;
    std::size_t bytes_;
    std::size_t used_ = 0;
};

template <class T>
struct TCallAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    std::shared_ptr<TCallArena> arena;

    TCallAllocator() = default;
    explicit TCallAllocator(std::shared_ptr<TCallArena> a) : arena(std::move(a)) {}
    template <class U>
    TCallAllocator(const TCallAllocator<U>& o) : arena(o.arena) {}

    T* allocate(std::size_t n) {
        if (arena)
            if (void* p = arena->take(n * sizeof(T))) return static_cast<T*>(p);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        if (arena && arena->owns(p)) return;  // arena memory goes with the arena
        std::allocator<T>().deallocate(p, n);
    }
    // Fresh arena memory reads as zero bytes, which is what a value-initialized record holds, so
    // sizing a list in the arena writes nothing: the loader sizes each list once and then fills
    // it in place on all cores. Only for records whose value-initialized form is all zero bytes,
    // in lists that never shrink and grow again within their block.
    template <class U>
    void construct(U* p) {
        static_assert(std::is_trivially_copyable_v<U>, "records only");
        if (!arena || !arena->owns(p)) ::new (static_cast<void*>(p)) U();
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const TCallAllocator<U>& o) const {
        return arena == o.arena;
    }
};
