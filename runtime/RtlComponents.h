#pragma once
// The component role of the object model: a named object that an owner frees with
// itself, and that tells the components watching it when it goes away.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/RtlClasses.h"
#include "runtime/RtlObject.h"

namespace tessaly {

enum TOperation : uint8_t { opInsert, opRemove };

class TComponent : public TPersistent {
    TESSALY_CLASS(TComponent, TPersistent)
public:
    // With an owner, the owner frees this component when it is freed itself.
    explicit TComponent(TComponent* owner);
    // Frees the owned components (last inserted first), then tells every component
    // that asked for a free notification, and leaves the owner's list.
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t value) { FTag = value; }

    int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
    // Raises EListError for an index outside 0 .. ComponentCount() - 1.
    TComponent* Components(int32_t index) const;

    // `component` gets Notification(this, opRemove) when this component is freed.
    // Both sides are remembered, so whichever is freed first unlinks the other.
    void FreeNotification(TComponent* component);
    void RemoveFreeNotification(TComponent* component);

    // True while a reader sets the stored properties: a setter whose effect needs the
    // others (a connection needs its host and port) records the value, and Loaded
    // acts on it once every property is in.
    bool Loading() const { return FLoading; }
    // Runs `read` (the reader setting the stored properties) in the loading state, then
    // Loaded. A read that raises ends the loading state without Loaded.
    void ReadState(const std::function<void()>& read);

protected:
    // Called once the reader has set every stored property; a descendant calls the
    // base first (which ends the loading state) and then applies recorded values.
    virtual void Loaded();
    // Told when an owned component arrives or leaves, and when a component this one
    // watches is being freed. A descendant that keeps a reference clears it here.
    virtual void Notification(TComponent* component, TOperation operation);

private:
    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);
    static void Unlink(std::vector<TComponent*>& list, TComponent* component);

    TComponent* FOwner = nullptr;
    std::string FName;
    intptr_t FTag = 0;
    std::vector<TComponent*> FComponents;
    std::vector<TComponent*> FFreeNotifies;
    bool FDestroying = false;
    bool FLoading = false;
};

} // namespace tessaly
