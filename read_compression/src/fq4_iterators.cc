/*
 * Drives one worker through the records of one reader, or of two readers in step, one batch at a
 * time. advance() moves within the held batch; when the batch runs out, it gives it back and takes
 * the next. In paired mode each position shows read 1 and then read 2, and both batches are taken
 * under the pair mutex, with read 2 asked for exactly as many records as read 1 gave. end() gives
 * back what is held and clears the readers, which ended() tests.
 */
#include "read_compression/src/fq4_iterators.h"

#include <cstdio>
#include <cstdlib>

namespace read_compression {

FQPEI_iterator::FQPEI_iterator(FQ4reader* r1, FQ4reader* r2, int size)
    : reader1(r1), reader2(r2), batchSize(size), paired(r2 != nullptr) {
  _fqchunk1 = std::make_unique<FQ_chunk>();
  _fqchunk1->reader = r1;
  if (paired) {
    _fqchunk2 = std::make_unique<FQ_chunk>();
    _fqchunk2->reader = r2;
    // advance() locks this shared mutex through reader1->pairMutex().
    r1->ShareMutex(r2);
  }
}

FQPEI_iterator::~FQPEI_iterator() { giveBack(); }

// count is zeroed after each give-back, so a batch is never returned twice, for example by end()
// and then the destructor.
void FQPEI_iterator::giveBack() {
  if (_fqchunk1 && _fqchunk1->count > 0 && _fqchunk1->reader != nullptr) {
    _fqchunk1->reader->liberateSeqtChunk(&_fqchunk1->at(0), _fqchunk1->count);
    _fqchunk1->count = 0;
  }
  if (_fqchunk2 && _fqchunk2->count > 0 && _fqchunk2->reader != nullptr) {
    _fqchunk2->reader->liberateSeqtChunk(&_fqchunk2->at(0), _fqchunk2->count);
    _fqchunk2->count = 0;
  }
}

void FQPEI_iterator::end(std::string error) {
  giveBack();
  error_ = std::move(error);
  reader1 = nullptr;
  reader2 = nullptr;
  position = -1;
}

seq_t& FQPEI_iterator::current() const {
  const FQ_chunk& batch = paired && !mate ? *_fqchunk2 : *_fqchunk1;
  return batch.at(position);
}

uint64_t FQPEI_iterator::getChunkId() const {
  if (paired && _fqchunk1->_chunk_id != _fqchunk2->_chunk_id) {
    std::fputs("Assertion failed: _fqchunk1->_chunk_id == _fqchunk2->_chunk_id\n", stderr);
    std::abort();
  }
  return _fqchunk1->_chunk_id;
}

void FQPEI_iterator::advance() {
  if (reader1 == nullptr) return;
  mate = !mate;
  // Paired, the toggle to false only switches to read 2 at the same position; unpaired, mate has
  // no effect.
  if (paired && !mate) return;  // now read 2 at the same position
  if (position + 1 < _fqchunk1->count) {
    ++position;
    return;
  }
  if (noBatchYet) {
    noBatchYet = false;
  } else {
    giveBack();
  }
  int n = 0;
  if (paired) {
    // One lock around both takes keeps concurrent workers' batches matched record for record.
    infra::MutexLock pairLock(*reader1->pairMutex());
    n = reader1->getSequences(_fqchunk1.get(), batchSize, true);
    int n2 = 0;
    bool extra = false;
    if (n > 0) {
      n2 = reader2->getSequences(_fqchunk2.get(), n, true);
    } else {
      // Read 1 is exhausted: read 2 must be too.
      extra = reader2->getSequences(_fqchunk2.get(), 1, false) > 0;
    }
    pairLock.Unlock();
    mate = true;
    // A short read 2 batch or a leftover read 2 record means the files differ in length, unless a
    // reader failed; then that reader's own message explains the end.
    if ((n > 0 && n2 != n) || extra) {
      if (!reader1->inputFailed() && !reader2->inputFailed()) {
        end(kPairCountMismatch);
      } else {
        end(std::string());
      }
      return;
    }
  } else {
    n = reader1->getSequences(_fqchunk1.get(), batchSize, true);
  }
  if (n == 0) {
    end(std::string());
    return;
  }
  position = 0;
}

}  // namespace read_compression
