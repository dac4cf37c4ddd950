// Costs of the per-datagram protection steps, as a baseline for speed work.
//
//   sealChunks   64, 1400 and 1452 bytes (the last two cut into 900 + rest)
//   openOne      one sealed datagram carrying 64, 900 (the largest fragment
//                the relays send), 1400 or 1452 payload bytes
//   check        fresh nonces against a full 65536-nonce window
//   addChunk     a two-fragment message (900 + 500 bytes), and a single
//                fragment passing straight through
//
// Run: build/<dir>/bench/protection/protection_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/replay.h"
#include "protection/sealed.h"

namespace quorvane {
namespace {

const aead& benchCipher() {
    static const aead gcm = [] {
        std::vector<uint8_t> key(keySize, 0x5C);
        result<aead> made = newGCM(key);
        if (!made.ok()) std::abort();
        return made.value;
    }();
    return gcm;
}

std::vector<uint8_t> payload(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

void sealChunksBench(benchmark::State& state) {
    const aead& gcm = benchCipher();
    std::vector<uint8_t> data = payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto sealed = sealChunks(gcm, data);
        if (!sealed.ok()) state.SkipWithError(sealed.err.message().c_str());
        benchmark::DoNotOptimize(sealed.value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(sealChunksBench)->Name("sealChunks")->Arg(64)->Arg(1400)->Arg(1452);

void openOneBench(benchmark::State& state) {
    const aead& gcm = benchCipher();
    std::vector<uint8_t> data = payload(static_cast<size_t>(state.range(0)));
    result<std::vector<uint8_t>> sealed = sealOne(gcm, 0, 0, 1, data);
    if (!sealed.ok()) std::abort();
    for (auto _ : state) {
        result<openedChunk> oc = openOne(gcm, sealed.value);
        if (!oc.ok()) state.SkipWithError(oc.err.message().c_str());
        benchmark::DoNotOptimize(oc.value.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(openOneBench)->Name("openOne")->Arg(64)->Arg(900)->Arg(1400)->Arg(1452);

nonceBytes counterNonce(uint64_t n) {
    nonceBytes b{};
    for (size_t i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(n >> (8 * i));
    b[8] = 0xA5;
    return b;
}

// Steady state: the window is full before timing starts, so every timed call
// forgets one nonce and remembers another.
void replayFreshBench(benchmark::State& state) {
    auto filter = newReplayFilter(replayWindow);
    uint64_t n = 1;
    for (; n <= replayWindow; n++) filter->check(counterNonce(n * 0x9E3779B97F4A7C15ull));
    for (auto _ : state) {
        bool fresh = filter->check(counterNonce(n * 0x9E3779B97F4A7C15ull));
        benchmark::DoNotOptimize(fresh);
        n++;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(replayFreshBench)->Name("replayFilter::check/fresh");

void replayRefusedBench(benchmark::State& state) {
    auto filter = newReplayFilter(replayWindow);
    for (uint64_t n = 1; n <= replayWindow; n++) filter->check(counterNonce(n));
    uint64_t n = 0;
    for (auto _ : state) {
        bool fresh = filter->check(counterNonce(n % replayWindow + 1));
        benchmark::DoNotOptimize(fresh);
        n++;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(replayRefusedBench)->Name("replayFilter::check/replayed");

openedChunk chunkOf(uint16_t id, uint8_t idx, uint8_t total, size_t size) {
    openedChunk oc;
    oc.msgID = id;
    oc.fragIdx = idx;
    oc.totalFrags = total;
    oc.data = payload(size);
    return oc;
}

// One iteration stores the first fragment and completes with the second.
// The fragments are copied in each iteration, as the receive path hands
// addChunk a fresh openedChunk from openOne; the copy is part of the figure.
void addChunkTwoBench(benchmark::State& state) {
    reassembler r;
    const openedChunk first = chunkOf(0, 0, 2, maxChunkPayload);
    const openedChunk second = chunkOf(0, 1, 2, 500);
    uint16_t id = 0;
    for (auto _ : state) {
        openedChunk a = first, b = second;
        a.msgID = b.msgID = ++id;
        assembly stored = r.addChunk(std::move(a));
        assembly whole = r.addChunk(std::move(b));
        if (stored.complete || !whole.complete) state.SkipWithError("two fragments did not make one datagram");
        benchmark::DoNotOptimize(whole.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(addChunkTwoBench)->Name("addChunk/twoFragments");

void addChunkSingleBench(benchmark::State& state) {
    reassembler r;
    const openedChunk single = chunkOf(0, 0, 1, 1400);
    for (auto _ : state) {
        openedChunk a = single;
        assembly whole = r.addChunk(std::move(a));
        benchmark::DoNotOptimize(whole.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(addChunkSingleBench)->Name("addChunk/single");

}  // namespace
}  // namespace quorvane
