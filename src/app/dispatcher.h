// `dispatch_command`: matches a call's name against the 51 commands and either answers it on
// the delivering thread (the three short commands) or spawns it as a task. It never waits for
// a task and never cancels one; a task's only output is its answer through the resolver.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/args.h"
#include "app/call.h"
#include "app/commands.h"
#include "app/states.h"
#include "app/task_runtime.h"

namespace trelm::app {

enum class CommandMode { AtOnce, Task };

// A handler decodes its own arguments and answers through call.resolver.
using CommandHandler = std::function<void(Call& call, const States& states)>;

// Runs first in every command task, with the command's name. The shipped program has none; the
// headless shell sets one to make a task throw.
using TaskHook = std::function<void(std::string_view command)>;

class CommandTable {
public:
    // Each name once; an unknown name or a second handler is a programming error. `broken_off`
    // answers a call whose handler threw; the generic storage failure when none is given.
    void add(std::string_view name, CommandMode mode, CommandHandler handler,
             std::optional<CommandError> broken_off = std::nullopt);

    struct Entry {
        CommandMode mode;
        CommandHandler handler;
        CommandError broken_off;
    };
    const Entry* find(std::string_view name) const;

private:
    std::array<std::optional<Entry>, command_count> entries_;
};

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<const States> states,
               TaskHook hook = nullptr);

    // True when the name is handled; false leaves the call unanswered for the shell to refuse.
    // Whatever a handler throws ends its call with the entry's `broken_off` error and one line on
    // standard error; the program goes on. Deliberate ends (trelm_panic) abort as before.
    bool dispatch_command(Call call);

    // Waits for every spawned task (headless shell, tests).
    void wait_idle();

private:
    TaskRuntime& runtime();

    std::shared_ptr<const CommandTable> table_;
    std::shared_ptr<const States> states_;
    TaskHook hook_;
    std::once_flag runtime_once_;
    std::unique_ptr<TaskRuntime> runtime_;
};

// The commands built so far, registered in one place.
std::shared_ptr<CommandTable> build_command_table();

// The refusal every `source` command makes first, before it touches anything.
CommandResult<Unit> refuse_demo(AccountSource source);

// Decodes one argument or refuses the call with the shell's plain text and returns.
#define DECODE(var, expr)                                           \
    auto var##_decoded = (expr);                                    \
    if (!var##_decoded.ok()) {                                      \
        call.resolver.refuse(std::move(var##_decoded).error().text); \
        return;                                                     \
    }                                                               \
    auto var = std::move(var##_decoded).value()

}  // namespace trelm::app
