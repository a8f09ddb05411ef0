/*
 * A fake DMA driver for tests, installed as the one global instance. It swaps in its own open,
 * ioctl and close hooks, then writes a kernel-module line and per-card node files so the library
 * finds a loaded driver. Tests add cards and configure them: capabilities, register decoder, card
 * memory, send-to-receive routes, queued receive packets and injected errno failures. Afterwards
 * they read back what was sent, returned, requested and reset. Each ioctl is logged with a copy of
 * its argument record, may consume an injected failure, and is then answered by Answer. All state
 * is guarded by m_mutex, and blocking receives wait on m_changed until data arrives, their engine
 * shuts down or the module is destroyed.
 */
#include "tests/veva/nwl/fake_module/fake_dma_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "veva/nwl/nwl_packet.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

// This points to the installed module, which the static Open, Ioctl and Close hooks forward to.
// The constructor sets it only when it is null, and the destructor clears it.
std::atomic<FakeDmaModule*> g_module{nullptr};

// Gives the size of each request's argument record, which DoIoctl copies into lastRecord. A size
// of 0 means the request is not recorded, and reset engine records the single byte read at the
// reset case.
std::size_t RecordSize(unsigned long code) {
  switch (code) {
    case dma_request::kGetBoardCfg:
      return sizeof(_BOARD_CONFIG_STRUCT);
    case dma_request::kMemRead:
    case dma_request::kMemWrite:
      return sizeof(MemAccessRequest);
    case dma_request::kGetDmaEngineCap:
      return sizeof(_DMA_CAP_STRUCT);
    case dma_request::kGetDmaPerf:
      return sizeof(_DMA_STAT_STRUCT);
    case dma_request::kWritePciConfig:
    case dma_request::kReadPciConfig:
      return sizeof(PciConfigRequest);
    case dma_request::kPacketModeSetup:
      return sizeof(PacketModeRequest);
    case dma_request::kPacketModeShutdown:
      return sizeof(PacketModeShutdownRequest);
    case dma_request::kPacketReceive:
      return sizeof(PacketReceiveRequest);
    case dma_request::kPacketSend:
      return sizeof(PacketSendRequest);
    case dma_request::kPacketReceives:
      return sizeof(_PACKET_RECVS_STRUCT);
    case dma_request::kPacketRead:
    case dma_request::kPacketWrite:
      return sizeof(AddressedPacketRequest);
    case dma_request::kResetDmaEngine:
      return 1;
    default:
      return 0;
  }
}

// Creates every prefix of an absolute path in turn, ignoring errors such as existing directories.
// For "/a/b", from starts at 1 so the leading slash is skipped: mkdir "/a", then from = 3 finds no
// slash and mkdir "/a/b", then from = 5 exceeds the size and the loop stops.
void MakeDirs(const std::string& dir) {
  std::size_t from = 1;
  while (from <= dir.size()) {
    const std::size_t slash = dir.find('/', from);
    const std::size_t end = slash == std::string::npos ? dir.size() : slash;
    ::mkdir(dir.substr(0, end).c_str(), 0755);
    from = end + 1;
  }
}

// Request records carry caller buffer addresses as 64-bit integers.
uint8_t* Ptr(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

}  // namespace

FakeDmaModule::FakeDmaModule() {
  FakeDmaModule* expected = nullptr;
  // A second install throws before any hook is replaced, so the first module stays intact.
  if (!g_module.compare_exchange_strong(expected, this)) veva_throw("a fake DMA module is already installed");
  // kCalls is static so the pointer handed over outlives the constructor. The previous table is
  // kept for the destructor to restore.
  static const DmaDriverSyscalls kCalls = {&FakeDmaModule::Open, &FakeDmaModule::Ioctl,
                                           &FakeDmaModule::Close};
  m_previous = SetDmaDriverSyscallsForTesting(&kCalls);
  const std::string modules = PlatformPaths::Instance().KernelModules();
  MakeDirs(modules.substr(0, modules.rfind('/')));
  // The module line is appended to the kernel-modules file, creating its parent directories first.
  std::ofstream(modules, std::ios::app) << "dmadriver 45056 0 - Live 0x0000000000000000 (O)\n";
}

FakeDmaModule::~FakeDmaModule() {
  {
    // Setting m_closing and notifying makes every blocked receive return ECANCELED. The wait then
    // holds the destructor until each of them has decremented m_waiting, before descriptors are
    // closed.
    infra::MutexLock lock(m_mutex);
    m_closing = true;
    m_changed.NotifyAll();
    m_changed.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_waiting == 0; });
    for (const auto& [fd, card] : m_fds) ::close(fd);
    m_fds.clear();
  }
  (void)SetDmaDriverSyscallsForTesting(m_previous);
  g_module.store(nullptr);
}

std::string FakeDmaModule::NodePath(unsigned card) const {
  return PlatformPaths::Instance().DmaDeviceProcDir(card) + "/dmadriver";
}

void FakeDmaModule::AddCard(unsigned card, const std::vector<uint64_t>& capabilities) {
  // An empty node file is created so that DoOpen's real ::open of this path succeeds and yields a
  // real descriptor.
  const std::string node = NodePath(card);
  MakeDirs(node.substr(0, node.rfind('/')));
  std::ofstream(node).flush();
  infra::MutexLock lock(m_mutex);
  Card& c = m_cards[card];
  // Capabilities past kDmaMaxEngines are dropped. m_cards[card] creates the card on first use, and
  // the other card methods use at(), which throws for cards never added.
  for (std::size_t e = 0; e < capabilities.size() && e < kDmaMaxEngines; ++e) c.caps[e] = capabilities[e];
  // The card's PR block is mapped into its own decoder, and that decoder starts as the active one.
  c.ownDecoder->AddRegion(SimPrBlock::kBase, SimPrBlock::kSize, c.pr);
  c.decoder = c.ownDecoder.get();
}

SimCard& FakeDmaModule::Decoder(unsigned card) {
  infra::MutexLock lock(m_mutex);
  return *m_cards.at(card).decoder;
}

SimPrBlock& FakeDmaModule::PrBlock(unsigned card) {
  infra::MutexLock lock(m_mutex);
  return *m_cards.at(card).pr;
}

void FakeDmaModule::UseDecoder(unsigned card, SimCard* decoder) {
  infra::MutexLock lock(m_mutex);
  Card& c = m_cards.at(card);
  // Passing nullptr switches back to the card's own decoder.
  c.decoder = decoder != nullptr ? decoder : c.ownDecoder.get();
}

void FakeDmaModule::FailOpen(int err, int times) {
  infra::MutexLock lock(m_mutex);
  // Each queued errno fails one later open, oldest first. For example, FailOpen(EBUSY, 2) makes
  // the next two opens return -1 with errno EBUSY.
  for (int i = 0; i < times; ++i) m_openFailures.push_back(err);
}

void FakeDmaModule::FailRequest(unsigned long code, int err, int times) {
  infra::MutexLock lock(m_mutex);
  // These queues are kept per request code and shared by all cards. DoIoctl consumes one entry per
  // matching call.
  for (int i = 0; i < times; ++i) m_requestFailures[code].push_back(err);
}

void FakeDmaModule::ReturnBadTokenOnce(unsigned card) {
  infra::MutexLock lock(m_mutex);
  // Only the next receive that asks for data is affected: it gets kDmaNoToken instead of a packet.
  m_cards.at(card).badTokenOnce = true;
}

void FakeDmaModule::QueueReceive(unsigned card, int32_t engine, const std::vector<uint8_t>& data,
                                 uint64_t userStatus) {
  infra::MutexLock lock(m_mutex);
  m_cards.at(card).ready[engine].push_back(Pending{data, userStatus});
  // Notifying wakes any receive blocked on this card's engine.
  m_changed.NotifyAll();
}

void FakeDmaModule::Route(unsigned card, int32_t sendEngine, int32_t receiveEngine) {
  infra::MutexLock lock(m_mutex);
  // From here on, packets sent on sendEngine are also queued for receipt on receiveEngine.
  m_cards.at(card).routes[sendEngine] = receiveEngine;
}

void FakeDmaModule::SetPerfCounters(unsigned card, int32_t engine, uint64_t a, uint64_t b, uint64_t c) {
  infra::MutexLock lock(m_mutex);
  m_cards.at(card).perf[engine] = {a, b, c};
}

void FakeDmaModule::SetCardMemorySize(unsigned card, uint64_t bytes) {
  infra::MutexLock lock(m_mutex);
  // Any earlier memory contents are replaced by zeros.
  m_cards.at(card).memory.assign(bytes, 0);
}

std::vector<FakeDmaModule::SentPacket> FakeDmaModule::Sent(unsigned card) {
  infra::MutexLock lock(m_mutex);
  return m_cards.at(card).sent;
}

std::vector<uint32_t> FakeDmaModule::ReturnedTokens(unsigned card) {
  infra::MutexLock lock(m_mutex);
  return m_cards.at(card).returned;
}

std::vector<uint8_t> FakeDmaModule::ResetEngines(unsigned card) {
  infra::MutexLock lock(m_mutex);
  return m_cards.at(card).resets;
}

int FakeDmaModule::PacketMode(unsigned card, int32_t engine) {
  infra::MutexLock lock(m_mutex);
  const Card& c = m_cards.at(card);
  auto it = c.packetMode.find(engine);
  // A result of -1 means the engine has no packet mode set up.
  return it == c.packetMode.end() ? -1 : it->second;
}

std::vector<uint8_t> FakeDmaModule::CardMemory(unsigned card, uint64_t offset, uint64_t length) {
  infra::MutexLock lock(m_mutex);
  const Card& c = m_cards.at(card);
  return std::vector<uint8_t>(c.memory.begin() + static_cast<std::ptrdiff_t>(offset),
                              c.memory.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

unsigned FakeDmaModule::OpenDescriptors() {
  infra::MutexLock lock(m_mutex);
  return static_cast<unsigned>(m_fds.size());
}

std::vector<unsigned long> FakeDmaModule::Requests(unsigned card) {
  infra::MutexLock lock(m_mutex);
  return m_cards.at(card).requests;
}

std::vector<uint8_t> FakeDmaModule::LastRecord(unsigned card, unsigned long code) {
  infra::MutexLock lock(m_mutex);
  const Card& c = m_cards.at(card);
  auto it = c.lastRecord.find(code);
  return it == c.lastRecord.end() ? std::vector<uint8_t>{} : it->second;
}

// These static hooks are what the library calls; each forwards to the installed instance.
int FakeDmaModule::Open(const char* path, int flags) { return g_module.load()->DoOpen(path, flags); }
int FakeDmaModule::Ioctl(int fd, unsigned long request, void* arg) {
  return g_module.load()->DoIoctl(fd, request, arg);
}
int FakeDmaModule::Close(int fd) { return g_module.load()->DoClose(fd); }

int FakeDmaModule::DoOpen(const char* path, int flags) {
  infra::MutexLock lock(m_mutex);
  // An injected failure is taken before the path is even checked.
  if (!m_openFailures.empty()) {
    errno = m_openFailures.front();
    m_openFailures.pop_front();
    return -1;
  }
  for (const auto& [number, card] : m_cards) {
    if (NodePath(number) != path) continue;
    // A real descriptor is opened on the node file, so descriptor numbers are unique and can key
    // m_fds.
    const int fd = ::open(path, flags);
    if (fd >= 0) m_fds[fd] = number;
    return fd;
  }
  errno = ENOENT;
  return -1;
}

int FakeDmaModule::DoClose(int fd) {
  infra::MutexLock lock(m_mutex);
  // Descriptors this module did not open give EBADF and are not closed.
  if (m_fds.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return ::close(fd);
}

int FakeDmaModule::DoIoctl(int fd, unsigned long request, void* arg) {
  infra::MutexLock lock(m_mutex);
  auto f = m_fds.find(fd);
  if (f == m_fds.end()) {
    errno = EBADF;
    return -1;
  }
  Card& card = m_cards.at(f->second);
  // The code and record are logged before the injected failure, so tests can inspect calls that
  // were made to fail. The copy holds the caller's input, since Answer has not yet written to it.
  card.requests.push_back(request);
  const std::size_t size = RecordSize(request);
  if (size != 0) {
    const auto* bytes = static_cast<const uint8_t*>(arg);
    card.lastRecord[request].assign(bytes, bytes + size);
  }
  auto injected = m_requestFailures.find(request);
  if (injected != m_requestFailures.end() && !injected->second.empty()) {
    errno = injected->second.front();
    injected->second.pop_front();
    return -1;
  }
  // Answer returns an errno value, with 0 meaning success.
  const int err = Answer(card, request, arg);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int FakeDmaModule::Answer(Card& card, unsigned long request, void* arg) {
  switch (request) {
    case dma_request::kGetBoardCfg: {
      auto* cfg = static_cast<_BOARD_CONFIG_STRUCT*>(arg);
      *cfg = _BOARD_CONFIG_STRUCT{};
      // Only engines with the present bit set are counted, as send or receive according to their
      // direction bits.
      for (uint64_t cap : card.caps) {
        if ((cap & dma_cap::kPresent) == 0) continue;
        if ((cap & dma_cap::kDirectionMask) == dma_cap::kDirectionSend) ++cfg->SendEngineCount;
        if ((cap & dma_cap::kDirectionMask) == dma_cap::kDirectionReceive) ++cfg->ReceiveEngineCount;
      }
      cfg->DriverVersion = 0x04090600;
      return 0;
    }
    case dma_request::kGetDmaEngineCap: {
      auto* cap = static_cast<_DMA_CAP_STRUCT*>(arg);
      if (cap->EngineNum >= kDmaMaxEngines) return EINVAL;
      cap->Capabilities = card.caps[cap->EngineNum];
      return 0;
    }
    case dma_request::kMemRead:
    case dma_request::kMemWrite: {
      auto* r = static_cast<MemAccessRequest*>(arg);
      const unsigned bar = static_cast<unsigned>(r->BarNum);
      // Reads and writes go to the card's current decoder, and a false result becomes EINVAL.
      const bool ok = request == dma_request::kMemRead
                          ? card.decoder->MemoryRead(bar, r->CardOffset, Ptr(r->Buffer), r->Length)
                          : card.decoder->MemoryWrite(bar, r->CardOffset, Ptr(r->Buffer), r->Length);
      return ok ? 0 : EINVAL;
    }
    case dma_request::kReadPciConfig:
    case dma_request::kWritePciConfig: {
      auto* r = static_cast<PciConfigRequest*>(arg);
      // First: the offset in the configuration space; second: the length.
      if (r->First > UINT32_MAX) return EINVAL;
      const auto offset = static_cast<uint32_t>(r->First);
      const bool ok = request == dma_request::kReadPciConfig
                          ? card.decoder->PciConfigRead(offset, Ptr(r->Buffer), r->Second)
                          : card.decoder->PciConfigWrite(offset, Ptr(r->Buffer), r->Second);
      return ok ? 0 : EINVAL;
    }
    case dma_request::kGetDmaPerf: {
      auto* s = static_cast<_DMA_STAT_STRUCT*>(arg);
      auto it = card.perf.find(static_cast<int32_t>(s->EngineNum));
      // An engine with no counters set reports zeros.
      for (int i = 0; i < 3; ++i) s->Counters[i] = it == card.perf.end() ? 0 : it->second[i];
      return 0;
    }
    case dma_request::kPacketModeSetup: {
      auto* r = static_cast<PacketModeRequest*>(arg);
      // Addressable mode needs a nonzero descriptor count, and the other modes need a nonzero
      // buffer.
      if (r->PacketMode == kPacketModeAddressable ? r->NumberDescriptors == 0 : r->Buffer == 0) return EINVAL;
      card.packetMode[r->EngineNum] = r->PacketMode;
      return 0;
    }
    case dma_request::kPacketModeShutdown: {
      auto* r = static_cast<PacketModeShutdownRequest*>(arg);
      if (card.packetMode.erase(r->EngineNum) == 0) return EINVAL;
      // Notifying lets receives waiting on this engine see that it is gone and return ECANCELED.
      m_changed.NotifyAll();
      return 0;
    }
    case dma_request::kPacketSend: {
      auto* r = static_cast<PacketSendRequest*>(arg);
      SentPacket p;
      p.engine = r->EngineNum;
      p.cardOffset = r->CardOffset;
      p.userControl = r->UserControl;
      p.data.assign(Ptr(r->Buffer), Ptr(r->Buffer) + r->Length);
      auto route = card.routes.find(r->EngineNum);
      if (route != card.routes.end()) {
        // Job id, last job, end of job and stream travel with the data.
        const uint64_t keep =
            nwl_word::kJobIdMask | nwl_word::kLastJob | nwl_word::kEndOfJob | nwl_word::kStreamMask;
        card.ready[route->second].push_back(Pending{p.data, r->UserControl & keep});
        m_changed.NotifyAll();
      }
      card.sent.push_back(std::move(p));
      return 0;
    }
    case dma_request::kPacketReceive: {
      auto* r = static_cast<PacketReceiveRequest*>(arg);
      if (card.packetMode.count(r->EngineNum) == 0) return EINVAL;
      // A returned token must be outstanding, otherwise EINVAL. It is checked and logged before
      // any new packet is handed out.
      if (r->Token != kDmaNoToken) {
        if (card.outstanding.erase(r->Token) == 0) return EINVAL;
        card.returned.push_back(r->Token);
      }
      // A call that only returns a token stops here without taking a packet.
      if (r->Length == kReturnTokenOnly) return 0;
      if (card.badTokenOnce) {
        card.badTokenOnce = false;
        r->Token = kDmaNoToken;
        return 0;
      }
      const int32_t engine = r->EngineNum;
      // m_waiting lets the destructor know someone is blocked. The NotifyAll after the wait wakes
      // the destructor so it rechecks the count.
      ++m_waiting;
      m_changed.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
        return m_closing || card.packetMode.count(engine) == 0 || !card.ready[engine].empty();
      });
      --m_waiting;
      m_changed.NotifyAll();
      if (m_closing || card.packetMode.count(engine) == 0) return ECANCELED;
      Pending p = std::move(card.ready[engine].front());
      card.ready[engine].pop_front();
      // Tokens count up per card from nextToken. The buffer stays in outstanding until the token
      // comes back, so the returned Address remains valid.
      const uint32_t token = card.nextToken++;
      auto buffer = std::make_unique<std::vector<uint8_t>>(std::move(p.data));
      r->Token = token;
      r->UserStatus = p.userStatus;
      r->Address = reinterpret_cast<uint64_t>(buffer->data());
      r->Length = static_cast<uint32_t>(buffer->size());
      card.outstanding[token] = std::move(buffer);
      return 0;
    }
    case dma_request::kPacketReceives: {
      auto* r = static_cast<_PACKET_RECVS_STRUCT*>(arg);
      if (card.packetMode.count(r->EngineNum) == 0) return EINVAL;
      r->FilledEntries = 0;
      auto& queue = card.ready[r->EngineNum];
      // This call does not block. It fills at most NumEntries, kMaxEntries and the queue length;
      // for example, with 5 queued and NumEntries 3, it fills 3 and leaves 2.
      while (!queue.empty() && r->FilledEntries < r->NumEntries &&
             r->FilledEntries < _PACKET_RECVS_STRUCT::kMaxEntries) {
        auto buffer = std::make_unique<std::vector<uint8_t>>(std::move(queue.front().data));
        _PACKET_RECVS_STRUCT::Entry& e = r->Packets[r->FilledEntries++];
        e.Token = card.nextToken++;
        e.UserStatus = queue.front().userStatus;
        e.Address = reinterpret_cast<uint64_t>(buffer->data());
        e.Length = static_cast<uint32_t>(buffer->size());
        card.outstanding[e.Token] = std::move(buffer);
        queue.pop_front();
      }
      return 0;
    }
    case dma_request::kPacketRead:
    case dma_request::kPacketWrite: {
      auto* r = static_cast<AddressedPacketRequest*>(arg);
      // Length is compared with the space left after CardOffset rather than with CardOffset +
      // Length, so large values cannot wrap. For example, with 4096 bytes of memory, offset 4000
      // and length 200 give 200 > 96, so EFAULT.
      if (r->CardOffset > card.memory.size() || r->Length > card.memory.size() - r->CardOffset) return EFAULT;
      if (request == dma_request::kPacketWrite) {
        std::memcpy(card.memory.data() + r->CardOffset, Ptr(r->Buffer), r->Length);
      } else {
        std::memcpy(Ptr(r->Buffer), card.memory.data() + r->CardOffset, r->Length);
        // Each addressed read reports end of job in UserInfo.
        r->UserInfo = nwl_word::kEndOfJob;
      }
      return 0;
    }
    case dma_request::kResetDmaEngine:
      // The one-byte argument is logged in the card's reset list.
      card.resets.push_back(*static_cast<uint8_t*>(arg));
      return 0;
    default:
      // Request codes not listed here give ENOTTY.
      return ENOTTY;
  }
}

}  // namespace veva
