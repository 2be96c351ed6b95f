#pragma once
// The service object of KARVOService: its identity, its execute and destroy
// handlers and the control handler registered with the SCM.
#include <cstdint>
#include <memory>

#include "platform/Service.h"
#include "service/Functions.h"

class TKARVOService : public plat::TService {
 public:
  // The host runs in environment: the product's own unless a test gives one.
  explicit TKARVOService(std::shared_ptr<IHostEnvironment> environment = ProductEnvironment());
  ~TKARVOService() override;  // runs ServiceDestroy

  plat::TServiceControlHandler GetServiceController() override;
  void Execute() override { ServiceExecute(this); }
  // Also to the service's trace: under Wine, and for an administrator who
  // reads the trace first, the event log alone would hide why it stopped.
  void ReportFailure(const std::string& text) noexcept override;

  // On the service thread: the worker loop.
  void ServiceExecute(plat::TService* sender);
  // When the object goes, at program end on the main thread: the backup status check.
  void ServiceDestroy(void* sender);

 private:
  const std::shared_ptr<IHostEnvironment> FEnvironment;
};

// The user-defined control that runs an update check at once.
constexpr uint32_t ServiceControlCheckNow = 128;
// The user-defined control that has the backup plug-in run a cycle at once.
constexpr uint32_t ServiceControlBackupNow = 129;

// The single service object, while it exists.
extern TKARVOService* KARVOService;

// Hands the code to the service object; on a stop also signals the plug-ins
// and the update timer. Control dispatcher thread; never throws.
void KARVO_CONTROL_CALL ServiceControlHandler(uint32_t code);
