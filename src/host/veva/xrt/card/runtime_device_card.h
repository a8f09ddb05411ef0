// The software card behind the runtime-device calls (target veva_xrt_card,
// linked by tests with veva_dma_host_bo).
//
// A test makes one RuntimeCard over a SimCard; while it lives, every device
// the board opens is that card: register calls go to the card's BAR decoder,
// buffer addresses come from the host-memory buffer objects. Without one,
// opening a device gives null. The card's faults are set on the object:
// devices that cannot be opened, contexts that are refused, register calls
// that report an error, device information that cannot be read, and image
// loads that fail a number of times or for ever.
//
// The device count is not answered here: tests set it with
// system_bridge::SetXrtProbeForTesting, the one probe seam.
//
// Threads: all members lock the object; one RuntimeCard at a time.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "veva/xrt/runtime_device.h"

namespace veva {

class SimCard;

class RuntimeCard {
 public:
  static constexpr int kForEver = -1;

  explicit RuntimeCard(SimCard& card);
  ~RuntimeCard();
  RuntimeCard(const RuntimeCard&) = delete;
  RuntimeCard& operator=(const RuntimeCard&) = delete;

  [[nodiscard]] SimCard& Card() { return m_card; }

  // ---- Faults -----------------------------------------------------------------
  void RefuseOpen(bool refuse);
  // Context opens answer `code` (0 accepts them).
  void RefuseContexts(int code);
  void FailContextClose(int code);
  // Register calls answer `code`; the access itself still happens.
  void FailRegisterCalls(int code);
  // The device information; `code` != 0 makes reading it fail.
  void SetDeviceInfo(const runtime_device::DeviceInfo& info, int code = 0);
  // The next `times` loads (kForEver: every load) answer `code`.
  void FailLoads(int times, int code);
  // Runs on the loading thread at every load call, before its answer.
  void OnLoad(std::function<void()> hook);

  // ---- What happened ------------------------------------------------------------
  [[nodiscard]] int OpenDevices() const;
  [[nodiscard]] int Closes() const;
  [[nodiscard]] int LoadCalls() const;
  [[nodiscard]] std::vector<uint8_t> LastImage() const;
  // Contexts held now, and every open and close call so far.
  [[nodiscard]] int ContextsHeld() const;
  [[nodiscard]] int ContextOpens() const;
  [[nodiscard]] int ContextCloses() const;
  // The id of the last context opened.
  [[nodiscard]] std::array<uint8_t, 16> LastContextId() const;
  struct Sync {
    uint32_t bo;
    int direction;
    size_t size;
    size_t offset;
  };
  [[nodiscard]] std::vector<Sync> Syncs() const;

  // The calls of the runtime-device interface land here.
  runtime_device::Handle Open();
  void Close();
  int OpenContext(const runtime_device::ImageId id);
  int CloseContext();
  int RegRead(uint32_t offset, uint32_t& value);
  int RegWrite(uint32_t offset, uint32_t value);
  int GetDeviceInfo(runtime_device::DeviceInfo& info);
  int LoadImage(const void* image, size_t size);
  int SyncBuffer(uint32_t bo, int direction, size_t size, size_t offset);

 private:
  SimCard& m_card;
  mutable infra::Mutex m_mutex;
  bool m_refuseOpen GUARDED_BY(m_mutex) = false;
  int m_contextCode GUARDED_BY(m_mutex) = 0;
  int m_contextCloseCode GUARDED_BY(m_mutex) = 0;
  int m_registerCode GUARDED_BY(m_mutex) = 0;
  runtime_device::DeviceInfo m_info GUARDED_BY(m_mutex);
  int m_infoCode GUARDED_BY(m_mutex) = 0;
  int m_loadFailures GUARDED_BY(m_mutex) = 0;
  int m_loadCode GUARDED_BY(m_mutex) = 0;
  int m_opens GUARDED_BY(m_mutex) = 0;
  int m_closes GUARDED_BY(m_mutex) = 0;
  int m_loads GUARDED_BY(m_mutex) = 0;
  std::vector<uint8_t> m_lastImage GUARDED_BY(m_mutex);
  int m_contexts GUARDED_BY(m_mutex) = 0;
  int m_contextOpens GUARDED_BY(m_mutex) = 0;
  int m_contextCloses GUARDED_BY(m_mutex) = 0;
  std::array<uint8_t, 16> m_lastId GUARDED_BY(m_mutex){};
  std::vector<Sync> m_syncs GUARDED_BY(m_mutex);
  std::function<void()> m_onLoad GUARDED_BY(m_mutex);
};

}  // namespace veva
