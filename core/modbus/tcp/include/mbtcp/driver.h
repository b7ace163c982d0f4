#pragma once
// Task "MBD": the single executor of slave transactions. Takes one frame at a time from the
// exchange "DRVX", runs the request path on it and tells the requester that the reply is ready.
#include "exchange/exchange.h"
#include "slave/request.h"
#include "tasks/os_task.h"

class MB_DataCache;

class MB_Driver : public OSRunnableTask {
public:
    explicit MB_Driver(MB_DataCache* cache);
    ~MB_Driver() override;
    void runTask() override;
    bool ready() const { return exchange_ != nullptr; }

private:
    SlaveContext ctx_;
    xcb* exchange_ = nullptr;
};
