// What batched I/O does the same way on every system; the system calls are
// in batch_linux.cpp and batch_windows.cpp.
#include "common/net/batch.h"

#include <atomic>
#include <cinttypes>
#include <new>

#include "common/text/log.h"
#include "common/system/system.h"

namespace quorvane {

pageBuffer::pageBuffer(size_t size) : size_(size) {
    for (;;) {
        data_ = allocatePages(size);
        if (data_) return;
        // Read anew each round, so a handler that replaces or removes itself takes effect.
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

pageBuffer::~pageBuffer() { freePages(data_, size_); }

std::atomic<receiveFault> injectedReceiveFault{nullptr};

// Release pairs with the acquire in currentReceiveFault: a receiver that sees the pointer sees
// what was written before it. Null ends injection.
void setReceiveFault(receiveFault fault) { injectedReceiveFault.store(fault, std::memory_order_release); }

void countTruncated(const datagramBatch& batch, counter& truncated, const char* relay) {
    uint64_t before = valueOf(truncated);
    // The counter doubles as the mark of losses already taken: at 3, with a batch total of 5, it
    // gains 2. It must therefore follow one batch only.
    uint64_t lost = batch.truncated() - before;
    if (lost == 0) return;
    if (before == 0) logf("%s Truncated receive: %" PRIu64 " datagrams lost (further losses are only counted)", relay, lost);
    add(truncated, lost);
}

}  // namespace quorvane
