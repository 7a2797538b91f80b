/*
 * Runs work on a task queue and posts its follow-up to main_, with the result if there is one; the
 * follow-up is dropped once the model's alive_ token is gone.
 */
#pragma once

// The definitions of the app model's private task helpers, for every file that implements part of
// the model.

#include "app/model/AppModel.h"
#include "core/database/TaskQueue.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace ondaro {

template <typename Work, typename Then>
void AppModel::runOn(TaskQueue& queue, Work work, Then then) {
    // Only the follow-up is guarded by the token: work runs regardless, so it should own what it
    // uses. Nothing is caught here either, so after a throw from work the follow-up is never
    // posted.
    std::weak_ptr<bool> alive = alive_;
    queue.post([this, alive, work = std::move(work), then = std::move(then)]() mutable {
        using R = decltype(work());
        if constexpr (std::is_void_v<R>) {
            work();
            main_.post([alive, then = std::move(then)]() mutable {
                if (alive.lock()) {
                    then();
                }
            });
        } else {
            // Behind a shared pointer, the result is not copied along with the closure; it is
            // moved into the follow-up once.
            auto result = std::make_shared<R>(work());
            main_.post([alive, then = std::move(then), result]() mutable {
                if (alive.lock()) {
                    then(std::move(*result));
                }
            });
        }
    });
}

template <typename Work, typename Then>
void AppModel::background(Work work, Then then) {
    runOn(*background_, std::move(work), std::move(then));
}

} // namespace ondaro
