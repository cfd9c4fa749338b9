#pragma once
// Helpers of the pipe tests: what a call raised, chains of segments built from text,
// and the bytes a sequence views.

#include <memory>
#include <string>
#include <vector>

#include "runtime/HxPipe.h"

namespace tessaly::pipetest {

// "Class: message" of what f raised, or "none".
template <class F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "none";
}

inline std::string Text(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline std::string Text(const THxMemoryRef& ref) {
    return ref.Memory ? std::string(reinterpret_cast<const char*>(ref.Data()), static_cast<size_t>(ref.Count))
                      : std::string();
}

inline THxMemoryRef RefOf(std::string& s) {
    return {reinterpret_cast<uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size())};
}

// A chain of pooled segments holding the given texts, linked and numbered as a pipe
// links them; freed (blocks back to the pool) with the object.
class TSegmentChain {
public:
    explicit TSegmentChain(const std::vector<std::string>& parts) {
        for (const std::string& part : parts) {
            auto segment = std::make_unique<THxBufferSegment>();
            segment->SetOwnedMemory(MemoryPool()->Rent(static_cast<int32_t>(part.size())));
            part.copy(reinterpret_cast<char*>(segment->AvailableMemory().Memory), part.size());
            segment->SetEnd(static_cast<int32_t>(part.size()));
            if (!FSegments.empty())
                FSegments.back()->SetNextSegment(segment.get());
            FSegments.push_back(std::move(segment));
        }
    }
    THxBufferSegment* operator[](size_t i) const { return FSegments[i].get(); }
    // The sequence from (first, startIndex) to (last, endIndex).
    std::unique_ptr<THxReadOnlySequence> View(int32_t startIndex, size_t last, int32_t endIndex) const {
        return std::make_unique<THxReadOnlySequence>(FSegments[0].get(), startIndex, FSegments[last].get(),
                                                     endIndex);
    }

private:
    std::vector<std::unique_ptr<THxBufferSegment>> FSegments;
};

// Every window of the sequence, in order.
inline std::vector<std::string> Windows(const THxReadOnlySequence& sequence) {
    std::vector<std::string> out;
    THxSequencePosition position = sequence.GetStart();
    THxMemoryRef window;
    while (sequence.TryGet(position, window) && out.size() < 100000)
        out.push_back(Text(window));
    return out;
}

} // namespace tessaly::pipetest
