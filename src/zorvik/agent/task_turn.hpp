// A durable task's turns, carried out by the agent: the task engine's TaskAsk
// bound to one agent.
#pragma once

#include "zorvik/background/task_engine.hpp"

namespace zorvik {

class ZorvikAgent;

// One agent turn per task turn, with the task's prompt, conversation, mode,
// research switch and what is left of its tool budget. The agent must outlive
// the engine that uses it.
TaskAsk agent_task_ask(ZorvikAgent& agent);

}  // namespace zorvik
