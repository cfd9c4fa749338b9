#pragma once
// Connection pooling as Python sees it: the module attribute `connection_pool`
// switches pooling on and off and carries the settings of pool 0; item n of it is the
// settings object of pool n. The pools themselves (idle sessions, lifetime,
// validation) belong to the pool manager of the data-access layer; the Python
// connections share one overflow manager, whose pools never log in on their own: a
// connection that finds no idle session logs in itself and hands its session to the
// pool when it closes.
//
// Settings are read and written with the interpreter lock held; the manager gets
// them as copies in the pool parameters of each take.

#include "python/PythonApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mssql/QvConnectionPool.h"
#include "python/Python_Consts.h"
#include "python/Python_Object.h"

namespace tessaly {

namespace PythonPoolConsts {
constexpr const char* SInvalidPoolSize = "Invalid pool size";
constexpr const char* SInvalidValue = "Invalid value";
constexpr const char* SInvalidConnectionLifetime = "Invalid connection lifetime";
constexpr const char* SPoolExists = "A pool with PoolId = %d already exists";
constexpr const char* SInvalidParamType = "invalid param type";
} // namespace PythonPoolConsts

// The settings of one pool.
class TPythonConnectionPool {
public:
    explicit TPythonConnectionPool(int32_t id) : FId(id) {}

    int32_t Id() const { return FId; }
    int32_t MinPoolSize() const { return FMinPoolSize; }
    int32_t MaxPoolSize() const { return FMaxPoolSize; }
    int32_t ConnectionLifeTime() const { return FConnectionLifeTime; }
    bool Validate() const { return FValidate; }
    // Each refuses a negative value with its own message and keeps the old one.
    void SetMinPoolSize(int32_t value);
    void SetMaxPoolSize(int32_t value);
    void SetConnectionLifeTime(int32_t value);
    void SetValidate(bool value) { FValidate = value; }

private:
    int32_t FId;
    int32_t FMinPoolSize = DefaultPoolMinSize;
    int32_t FMaxPoolSize = DefaultPoolMaxSize;
    int32_t FConnectionLifeTime = DefaultPoolLifetime;
    bool FValidate = DefaultPoolValidate;
};

// The pools by id; an entry exists from its first use on and is never removed.
class TPythonConnectionPools {
public:
    TPythonConnectionPool* FindPool(int32_t id) const;
    TPythonConnectionPool* AddPool(int32_t id, int32_t minSize, int32_t maxSize, int32_t lifetime,
                                   bool validate);
    TPythonConnectionPool* GetPool(int32_t id);
    int32_t Count() const { return static_cast<int32_t>(FPools.size()); }

private:
    std::vector<std::unique_ptr<TPythonConnectionPool>> FPools;
};

// The native object behind the module's `connection_pool`.
class TPythonConnectionPooling : public TPythonObject {
    TESSALY_CLASS(TPythonConnectionPooling, TPythonObject)
public:
    static std::unique_ptr<TPythonConnectionPooling> Create() {
        return Construct(std::unique_ptr<TPythonConnectionPooling>(new TPythonConnectionPooling()));
    }

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    TPythonConnectionPool* GetPool(int32_t id) { return FPools.GetPool(id); }
    TPythonConnectionPools& Pools() { return FPools; }

protected:
    TPythonConnectionPooling();

private:
    bool FEnabled = DefaultConnectionPoolingEnabled;
    TPythonConnectionPools FPools;
};

// The layout of both pool objects: the pool id, then the module's pooling object
// (neither owned nor counted; it lives as long as the module).
struct TPyConnectionPoolObject {
    PyObject_HEAD long PoolId;
    TPythonConnectionPooling* Pooling;
};

class TPythonConnectionPoolType : public TPythonSequenceType {
    TESSALY_CLASS(TPythonConnectionPoolType, TPythonSequenceType)
public:
    using TPythonSequenceType::TPythonSequenceType;
    bool InitType(TObject* context) override;
    virtual void RegisterMembers();
};

class TPythonConnectionPoolingType : public TPythonConnectionPoolType {
    TESSALY_CLASS(TPythonConnectionPoolingType, TPythonConnectionPoolType)
public:
    using TPythonConnectionPoolType::TPythonConnectionPoolType;
    TPythonObjectClass GetObjectClass() const override {
        return TPythonObjectClass::Of<TPythonConnectionPooling>();
    }
    void RegisterMembers() override;
    TPythonObject* CreateObject() override;
};

// The manager every Python connection takes pooled sessions from: an overflow
// manager with its own process-wide index.
class TPythonConnectionPoolManager : public TQvOverflowConnectionPoolManager {
    TESSALY_CLASS(TPythonConnectionPoolManager, TQvOverflowConnectionPoolManager)
public:
    static int32_t GetPoolManagerIndex();
    static void SetPoolManagerIndex(int32_t index);

protected:
    friend class TQvConnectionPoolManager;
    TPythonConnectionPoolManager() = default;
};

// The pooling object of the current module, or nullptr.
TPythonConnectionPooling* CurrentPooling();

// The one deadline of a pooled connect that begins now with the connection's settings:
// a monotonic tick its Connection Timeout from now, 0 when that is 0 (no limit).
uint64_t PooledConnectDeadline(TQvConnection& connection);

void PythonPoolInitialize();
void PythonPoolFinalize();

} // namespace tessaly
