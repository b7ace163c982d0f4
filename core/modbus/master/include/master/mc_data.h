#pragma once
// The Modbus/TCP master's transactions: each owns its request frame and a reply buffer, exchanges
// itself over a connected socket and decodes or encodes its value. A device task (mc_device.h)
// keeps them in its lists (mc_data_list.h).
//
// Engine and device task meet here: the engine writes and reads values, enables and deletes
// transactions while a device task exchanges them. Every such access takes the item lock, which
// the device task holds only around preparing the request and handling the reply, never across
// the socket wait. A transaction that a device task may hold is deleted with deleteTransaction.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "master/mc_types.h"

namespace net {
class SocketWait;
}

class mc_dataList;

class mc_data {
public:
    virtual void setStatus(ENUM_MCStatus status);
    // Unlinks item from a chain this transaction holds (a merged read); false when not found.
    virtual bool removeFromList(mc_data* item);
    // What replaces this transaction in a sorted list (a merged read, or itself).
    virtual mc_data* merge(u16 maxBlock, u16 boundaryCount, const u16* boundaries);
    // Undoes merge: the first member, re-linked in place (or itself).
    virtual mc_data* demerge();
    virtual ~mc_data();
    // The value line of the last good reply (nothing for the base).
    virtual void printTo(FILE* stream);
    virtual bool isInstanceOfDataRead() const { return false; }
    virtual bool isInstanceOfDataWrite() const { return false; }
    virtual bool schedulesBefore(const mc_data*) const { return false; }
    virtual bool getEnable() const { return enable_.load(); }
    // Marks the transaction in use by a device task. The members of a merged read are not marked:
    // the device task reaches them only through the chain, under the list's lock, so an owner that
    // removes one (under that lock) may delete it at once.
    void setDeleteSafe(bool inUse) { inUse_.store(inUse); }

    mc_data(const mc_data&) = delete;
    mc_data& operator=(const mc_data&) = delete;

    // Removes the transaction from its list, waits until no device task uses it, and deletes it.
    static void deleteTransaction(mc_data* item);

    // One exchange over the connected socket fd: the outcome (MC_SUCCESS, an exception code 1..11,
    // MC_UNKNOWN_ERROR for any other exception code, MC_TIMEOUT, MC_WRITE_FAIL, MC_DISABLED or
    // MC_MASTER_REJECT). The whole reply must arrive within timeoutMs. trace (when given and filter is
    // -1 or the function) receives the request and reply bytes.
    ENUM_MCStatus transact(int fd, u8 unit, u32 timeoutMs, FILE* trace, int filter, const char* host,
                           net::SocketWait& wait);

    ENUM_MCStatus getStatus() const { return status_.load(); }
    void setEnable(bool enable) { enable_.store(enable); }
    void setUnregister() { unregistered_.store(true); }
    bool getUnregister() const { return unregistered_.load(); }
    bool getDeleteSafe() const { return inUse_.load(); }
    u8 getFunction() const { return function_; }
    // The host and unit of a request queued on the unregistered-request device (nullptr: none).
    const char* getIpAddress() const { return host_.empty() ? nullptr : host_.c_str(); }
    u8 getModbusAddress() const { return unitId_; }
    void setTarget(const char* host, u8 unit);

    void lock() const { semTake(lock_, WAIT_FOREVER); }
    void unlock() const { semGive(lock_); }

    // The request as it stands and the last good reply frame (tests, traces).
    const std::vector<u8>& request() const { return tx_; }
    const std::vector<u8>& reply() const { return rx_; }
    u16 lastRxCount() const { return lastRxCount_; }
    u16 replyLength() const { return static_cast<u16>(receiving_.size()); }

    // The class-wide transaction identifier of the next request.
    static std::atomic<u16> m_tid;

    // Links inside a list, or inside a merged read (owned by the list's lock). list is also read
    // without that lock by an owner deleting the transaction, hence atomic.
    mc_data* next = nullptr;
    std::atomic<mc_dataList*> list{nullptr};

protected:
    // A frame of txLength bytes (header filled in, body zero) and a reply buffer for rxLength.
    mc_data(ENUM_MCFunctionCodes function, u16 txLength, u16 rxLength, ENUM_MCStatus initial);
    // The reply's data bytes (after the byte count of a read).
    const u8* replyData() const { return rx_.data() + 9; }
    u8* requestBody() { return tx_.data() + 8; }
    // Publishes a status without the virtual step of a subclass.
    void storeStatus(ENUM_MCStatus status);
    // The same, with the item lock already held.
    void storeStatusHeld(ENUM_MCStatus status) {
        workStatus_.store(status);
        status_.store(status);
    }

    ENUM_MCFunctionCodes function_;
    std::vector<u8> tx_;
    std::vector<u8> rx_;
    std::atomic<ENUM_MCStatus> workStatus_;
    std::atomic<ENUM_MCStatus> status_;

private:
    friend class mc_dataReadMerge;  // shares its reply out to the members' buffers
    void traceRequest(FILE* trace, const char* host, u8 unit) const;
    void traceReply(FILE* trace, const char* host, u8 unit, const u8* received, std::size_t count,
                    ENUM_MCStatus outcome);

    SEM_ID lock_;
    std::string host_;
    u8 unitId_ = 0;
    std::atomic<bool> inUse_{false};
    std::atomic<bool> unregistered_{false};
    std::atomic<bool> enable_{true};
    u16 lastRxCount_ = 0;
    std::vector<u8> sending_;    // the request as sent (the engine may change tx_ meanwhile)
    std::vector<u8> receiving_;  // the frame being received
};

// Reads of functions 1-4 and 7.
class mc_dataRead : public mc_data {
public:
    bool isInstanceOfDataRead() const override { return true; }
    bool schedulesBefore(const mc_data* other) const override;
    mc_data* merge(u16 maxBlock, u16 boundaryCount, const u16* boundaries) override;
    void printTo(FILE* stream) override;
    // The value line of registers data (the reply's data of this read's first register).
    virtual void printRegisters(FILE*, const u8*) const {}
    // True for a merged read (never a member of another merge).
    virtual bool isMerged() const { return false; }
    u16 base() const { return base_; }
    u16 count() const { return count_; }
    u16 end() const { return static_cast<u16>(base_ + count_); }

protected:
    mc_dataRead(ENUM_MCFunctionCodes function, u16 base, u16 count);

private:
    friend class mc_dataReadMerge;
    u16 base_;
    u16 count_;
};

class mc_dataReadDouble : public mc_dataRead {
public:
    mc_dataReadDouble(ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type, ENUM_MCScalingTypes scaling,
                      f64 low, f64 high, u8 decimalPoint, u8 bitNumber);
    static mc_dataReadDouble* newTransaction(u8 device, ENUM_MCUpdateIntervals interval, ENUM_MCFunctionCodes function,
                                             u16 reg, ENUM_MCDataTypes type, ENUM_MCScalingTypes scaling, f64 low,
                                             f64 high, u8 decimalPoint, u8 bitNumber);
    // The value of the last good reply; 0.0 while the status is not 0.
    f64 readValue() const;
    // The value of registers data as this read decodes it.
    f64 decode(const u8* data) const;
    void printRegisters(FILE* stream, const u8* data) const override;

private:
    ENUM_MCDataTypes type_;
    ENUM_MCScalingTypes scaling_;
    f64 low_;
    f64 high_;
    u8 decimalPoint_;
    u8 bitNumber_;
};

class mc_dataReadUnsignedInt : public mc_dataRead {
public:
    mc_dataReadUnsignedInt(ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type);
    static mc_dataReadUnsignedInt* newTransaction(u8 device, ENUM_MCUpdateIntervals interval,
                                                  ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type);
    // Queued on the unregistered-request device with its own host and unit.
    static mc_dataReadUnsignedInt* newTransaction(const char* host, u8 unit, ENUM_MCFunctionCodes function, u16 reg,
                                                  ENUM_MCDataTypes type, u32 timeoutMs, u16 network);
    u32 readValue() const;
    u32 decode(const u8* data) const;
    void printRegisters(FILE* stream, const u8* data) const override;

private:
    ENUM_MCDataTypes type_;
};

// One read in place of neighbouring reads of a sorted list; its reply goes back to the members.
class mc_dataReadMerge : public mc_dataRead {
public:
    // first..last: consecutive reads of one list (linked by next); the span covers their furthest end.
    mc_dataReadMerge(mc_dataRead* first, mc_dataRead* last, u16 end);
    ~mc_dataReadMerge() override;
    void setStatus(ENUM_MCStatus status) override;
    bool removeFromList(mc_data* item) override;
    mc_data* demerge() override;
    bool getEnable() const override;
    void printTo(FILE* stream) override;
    bool isMerged() const override { return true; }
    mc_dataRead* members() const { return members_; }

private:
    mc_dataRead* members_;
};

// Writes of functions 5, 6, 15 and 16: created Idle, sent once a value has been accepted.
class mc_dataWrite : public mc_data {
public:
    bool isInstanceOfDataWrite() const override { return true; }
    bool schedulesBefore(const mc_data* other) const override;
    virtual bool mergeableWrite() const;
    u16 base() const { return base_; }
    u16 count() const { return count_; }

protected:
    mc_dataWrite(ENUM_MCFunctionCodes function, u16 base, u16 count);
    // Copies the encoded registers into the request; Idle (12) and Master Reject (23) become Pending.
    void setData(const u16* registers, u16 count);

private:
    u16 base_;
    u16 count_;
};

class mc_dataWriteDouble : public mc_dataWrite {
public:
    mc_dataWriteDouble(ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type, ENUM_MCScalingTypes scaling,
                       f64 low, f64 high, u8 decimalPoint);
    static mc_dataWriteDouble* newTransaction(u8 device, ENUM_MCUpdateIntervals interval, ENUM_MCFunctionCodes function,
                                              u16 reg, ENUM_MCDataTypes type, ENUM_MCScalingTypes scaling, f64 low,
                                              f64 high, u8 decimalPoint);
    // Encodes v into the request; a value the type cannot carry is not sent (Master Reject).
    void writeValue(f64 v);
    void printTo(FILE* stream) override;

private:
    ENUM_MCDataTypes type_;
    ENUM_MCScalingTypes scaling_;
    f64 low_;
    f64 high_;
    u8 decimalPoint_;
    f64 lastValue_ = 0.0;
};

// The diagnostics echo (function 8, sub-function 0): a reply that differs is Loopback Fail (18).
class mc_dataLoopback : public mc_data {
public:
    mc_dataLoopback();
    static mc_dataLoopback* newTransaction(u8 device);
    void setStatus(ENUM_MCStatus status) override;
};
