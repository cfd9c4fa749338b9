// The lift of a call's budget for the cleanup of its failure.

#pragma once

#include <cstdint>

namespace tessaly {

// The cleanup of a call's failure (the rollback of a failed statement, the question after
// a time-out, the level read after an error) keeps a command time-out of its own, as a
// cancel does, not what is left of the call's budget: the budget is lifted (-1) for the
// scope and put back as it was after it, however the scope ends. TOwner has
// CallBudget() and SetCallBudget(int64_t).
template <class TOwner> class TCallBudgetLift {
public:
    explicit TCallBudgetLift(TOwner& owner) : FOwner(owner), FBudget(owner.CallBudget()) {
        FOwner.SetCallBudget(-1);
    }
    ~TCallBudgetLift() { FOwner.SetCallBudget(FBudget); }
    TCallBudgetLift(const TCallBudgetLift&) = delete;
    TCallBudgetLift& operator=(const TCallBudgetLift&) = delete;

private:
    TOwner& FOwner;
    int64_t FBudget;
};

} // namespace tessaly
