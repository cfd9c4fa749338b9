/*
 * Implements ownership and free notification between components. An owner lists its children and
 * frees them with itself; watchers are linked in both directions, so whichever side goes first can
 * tell the other and remove itself from its list. Destruction runs in a fixed order: watchers,
 * then children, then the owner's list.
 */
#include "runtime/RtlComponents.h"

#include <algorithm>

namespace tessaly {

namespace {
constexpr const char* SListIndexError = "List index out of bounds (%d)";
} // namespace

TComponent::TComponent(TComponent* owner) {
    if (owner)
        owner->InsertComponent(this);
}

TComponent::~TComponent() {
    FDestroying = true;
    // Watchers first: they must drop their references before anything else goes.
    while (!FFreeNotifies.empty()) {
        // The list is read afresh on each pass and the entry removed before the call, so a
        // Notification that changes the list does no harm to the loop.
        TComponent* watcher = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        Unlink(watcher->FFreeNotifies, this);
        watcher->Notification(this, opRemove);
    }
    while (!FComponents.empty()) {
        TComponent* child = FComponents.back();
        // Clears the child's owner first, so its destructor does not come back to this list.
        RemoveComponent(child);
        delete child;
    }
    // The descendant part of this component is already destroyed, so the owner's Notification may
    // compare the pointer but not use it as the descendant class.
    if (FOwner)
        FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int32_t index) const {
    if (index < 0 || index >= ComponentCount())
        throw EListError(FormatArgs, SListIndexError, index);
    return FComponents[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
    FComponents.push_back(component);
    component->FOwner = this;
    // Called from the base constructor: the descendant part of the component does not exist yet.
    Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
    Unlink(FComponents, component);
    component->FOwner = nullptr;
    if (!FDestroying)
        Notification(component, opRemove);
}

void TComponent::FreeNotification(TComponent* component) {
    if (component == nullptr || component == this)
        return;
    // Each side is listed at most once, so repeated requests still give one notification.
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end())
        FFreeNotifies.push_back(component);
    if (std::find(component->FFreeNotifies.begin(), component->FFreeNotifies.end(), this) ==
        component->FFreeNotifies.end())
        component->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
    if (component == nullptr)
        return;
    Unlink(FFreeNotifies, component);
    Unlink(component->FFreeNotifies, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::ReadState(const std::function<void()>& read) {
    FLoading = true;
    try {
        read();
    } catch (...) {
        FLoading = false;
        throw;
    }
    // The loading state ends in the base Loaded, so an override that does not call it leaves
    // Loading() true.
    Loaded();
}

void TComponent::Loaded() {
    FLoading = false;
}

void TComponent::Unlink(std::vector<TComponent*>& list, TComponent* component) {
    const auto it = std::find(list.begin(), list.end(), component);
    if (it != list.end())
        list.erase(it);
}

} // namespace tessaly
