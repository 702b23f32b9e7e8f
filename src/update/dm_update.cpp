// dm_update.cpp -- TdmUpdate: construction, and the ownership of the run's worker.
#include "update/dm_update.h"

#include "tools/http_client.h"

namespace kestrun {

TdmUpdate::TdmUpdate(TdmTools& tools, platform::UiHandover& ui, std::string exeDir)
    : IdHTTP1(std::make_unique<THttpClient>()), tools_(tools), ui_(ui), exeDir_(std::move(exeDir)) {
    DataModuleCreate();
}

TdmUpdate::~TdmUpdate() { CancelRun(); }

bool TdmUpdate::RunInProgress() const { return running_; }

void TdmUpdate::CancelRun() {
    cancel_ = true;
    tools_.RequestCancel();
    if (worker_.joinable()) worker_.join();
}

}  // namespace kestrun
