// Codecs of a compressed block: read placement on a generated 2 Mb
// reference, sequence stream decoding, quality coding (binned and trimer)
// and read-name coding. Rates are bases, qualities or name bytes per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "read_compression/src/HeaderCompression.h"
#include "read_compression/src/QualCompression.h"
#include "read_compression/src/SequenceStream.h"
#include "read_compression/src/compactDNA.h"
#include "read_compression/src/far.h"
#include "read_compression/src/index.h"

namespace {

using namespace read_compression;

// Each pass covers kReads * kReadLength = 8000 * 151 = 1,208,000 bases, and every rate below is
// derived from these two constants.
constexpr int kReads = 8000;
constexpr int kReadLength = 151;

// Built once, it holds the random bases, the packed reference loaded back from disk, its index and
// the reads sampled from it, so every benchmark places and decodes against the same data.
struct Reference {
  std::string bases;
  std::unique_ptr<refBin> ref;
  std::unique_ptr<indexRef> index;
  std::vector<std::string> reads;

  Reference() {
    // The fixed seed makes the reference and the reads identical from run to run, so results can
    // be compared.
    std::mt19937 rng(1);
    for (int i = 0; i < 2000000; ++i) bases += "ACGT"[rng() % 4];
    // mkdtemp fills in the XXXXXX in place, and the directory only holds the FASTA and packed
    // files while they are built; each setup step aborts on failure.
    char dir[] = "/tmp/rc_codec_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string fasta = std::string(dir) + "/ref.fa", packed = std::string(dir) + "/refbin";
    FILE* f = std::fopen(fasta.c_str(), "w");
    std::fprintf(f, ">bench\n%s\n", bases.c_str());
    std::fclose(f);
    if (!FAreader(fasta, true, packed).ok()) std::abort();
    ref = std::make_unique<refBin>(packed);
    if (ref->loadBin(true) != refBin::kLoaded) std::abort();
    index = std::make_unique<indexRef>(ref.get());
    if (!index->processRefBin(1 << 20, false)) std::abort();
    // The files are removed only after loadBin reported kLoaded and the index was built.
    unlink(fasta.c_str());
    unlink(packed.c_str());
    rmdir(dir);
    // Mostly perfect or lightly mutated reads, a few random ones.
    for (int i = 0; i < kReads; ++i) {
      // The start is drawn from 0 to size - 152, so every read is a full 151 bases taken from
      // inside the reference.
      std::string r = bases.substr(rng() % (bases.size() - kReadLength), kReadLength);
      // A kind of 0-9 picks the mix: 0-2 set one base to 'A' (possibly the same base), 3 puts in
      // one N, 4 makes the read fully random, 5-7 reverse-complement it and 8-9 leave it exact.
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 3) r[rng() % kReadLength] = 'A';
      if (kind == 3) r[rng() % kReadLength] = 'N';
      if (kind == 4) {
        for (char& c : r) c = "ACGT"[rng() % 4];
      }
      if (kind >= 5 && kind < 8) {
        std::string rc(r.size(), 0);
        computeRevComp(r.data(), rc.data(), kReadLength);
        r = rc;
      }
      reads.push_back(r);
    }
  }
};

// Being function-local static, the reference is built on the first call, before any timed loop,
// and all benchmarks then share it.
Reference& reference() {
  static Reference r;
  return r;
}

void BM_PlaceReads(benchmark::State& state) {
  Reference& r = reference();
  // The workspace, the statistics and the record are reused for every read, and each placeRead
  // overwrites rec.
  PlacementWorkspace ws;
  commonStats stats;
  compactDNA rec;
  for (auto _ : state) {
    for (const std::string& read : r.reads) {
      if (!placeRead(*r.index, read.data(), kReadLength, ws, rec, stats)) std::abort();
      // Reading rec.type through DoNotOptimize keeps the compiler from discarding the placement.
      benchmark::DoNotOptimize(rec.type);
    }
  }
  state.SetBytesProcessed(state.iterations() * kReads * kReadLength);
}
BENCHMARK(BM_PlaceReads)->Unit(benchmark::kMillisecond);

void BM_DecodeSequenceStream(benchmark::State& state) {
  Reference& r = reference();
  PlacementWorkspace ws;
  commonStats stats;
  // recs owns the records so their addresses stay fixed as it grows, and group passes raw pointers
  // into them to appendSequenceGroup.
  std::vector<std::unique_ptr<compactDNA>> recs;
  buffer_t stream;
  // previous is carried from one appendSequenceGroup call to the next, so the groups are encoded
  // as one continuous stream.
  int32_t previous = 0;
  // The whole stream is encoded before timing starts, so only decodeSequenceStream is measured.
  for (int first = 0; first < kReads; first += kGroupSize) {
    std::vector<compactDNA*> group;
    for (int i = first; i < first + kGroupSize; ++i) {
      recs.push_back(std::make_unique<compactDNA>());
      if (!placeRead(*r.index, r.reads[i].data(), kReadLength, ws, *recs.back(), stats)) std::abort();
      group.push_back(recs.back().get());
    }
    if (!appendSequenceGroup(group.data(), kGroupSize, stream, previous, nullptr)) std::abort();
  }
  // Every read has the same length, so the decoder is given 8000 copies of 151.
  const std::vector<uint32_t> lengths(kReads, kReadLength);
  buffer_t bases, scratch;
  for (auto _ : state) {
    // bases is reset each iteration so the decoded output does not pile up, and scratch is reused.
    bases.reset();
    if (!decodeSequenceStream(stream, lengths, *r.ref, bases, scratch)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kReads * kReadLength);
}
BENCHMARK(BM_DecodeSequenceStream)->Unit(benchmark::kMillisecond);

std::string qualities(bool binned) {
  std::mt19937 rng(2);
  std::string q(kReads * kReadLength, 'F');
  // Binned qualities draw from a set in which 7 of 9 entries are 'F'. The others are '!' + 10 plus
  // a product of 0-3 and 0-7, so they span from '!' + 10 up to '!' + 31.
  for (char& c : q) c = binned ? "FFFFFFF:,"[rng() % 9] : static_cast<char>('!' + 10 + (rng() % 4) * (rng() % 8));
  return q;
}

void BM_QualityPack(benchmark::State& state) {
  // An argument of 1 selects binned qualities, 0 the other kind, and the label below follows the
  // same choice.
  const std::string q = qualities(state.range(0) == 1);
  QualCompression codec(nullptr);
  for (auto _ : state) {
    codec.resetBlock();
    if (!codec.quals.write(q.data(), q.size())) std::abort();
    // Detection runs inside the loop, so its cost is part of the measured packing.
    codec.qualType = codec.detectQualType(q.data(), static_cast<int>(q.size()), nullptr, 0);
    if (!codec.pack()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * q.size());
  state.SetLabel(state.range(0) == 1 ? "binned" : "trimer");
}
BENCHMARK(BM_QualityPack)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_QualityUnpack(benchmark::State& state) {
  const std::string q = qualities(state.range(0) == 1);
  // The writer packs once, outside timing. Each iteration then gives the reader what it needs: the
  // quality type, the four levels, the expected length and the packed stream, with the Q3 table
  // rebuilt from them before unpack.
  QualCompression writer(nullptr), reader(nullptr);
  if (!writer.quals.write(q.data(), q.size())) std::abort();
  writer.qualType = writer.detectQualType(q.data(), static_cast<int>(q.size()), nullptr, 0);
  if (!writer.pack()) std::abort();
  for (auto _ : state) {
    reader.resetBlock();
    reader.qualType = writer.qualType;
    std::copy(writer.levels, writer.levels + 4, reader.levels);
    reader.expectedQualsLength = static_cast<uint32_t>(q.size());
    reader.computeQ3LUT();
    if (!reader.qualStream.write(writer.qualStream.buffer, writer.qualStream.len_filled) || !reader.unpack()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * q.size());
  state.SetLabel(state.range(0) == 1 ? "binned" : "trimer");
}
BENCHMARK(BM_QualityUnpack)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_NamesRoundTrip(benchmark::State& state) {
  std::string names;
  for (int i = 0; i < kReads; ++i) {
    // Names end in a NUL, and the tile field changes every 4000 reads. For i = 4001 this gives
    // tile 1102, x = 1000 + 148037 % 30000 = 29037 and y = 5001.
    names += "A00123:45:HXXXXXXXX:1:" + std::to_string(1101 + i / 4000) + ":" + std::to_string(1000 + (i * 37) % 30000) +
             ":" + std::to_string(1000 + i) + std::string(1, '\0');
  }
  HeaderCompression writer(nullptr), reader(nullptr);
  // Both pack and unpack are timed. The reader receives the writer's tokenized flag along with its
  // packed bytes.
  for (auto _ : state) {
    writer.resetBlock();
    if (!writer.names.write(names.data(), names.size()) || !writer.pack()) std::abort();
    reader.resetBlock();
    reader.tokenized = writer.tokenized;
    if (!reader.packed.write(writer.packed.buffer, writer.packed.len_filled) || !reader.unpack()) std::abort();
  }
  // The rate counts name bytes, including each NUL terminator.
  state.SetBytesProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_NamesRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
