#include "zorvik/agent/task_turn.hpp"

#include "zorvik/agent/agent.hpp"

namespace zorvik {

TaskAsk agent_task_ask(ZorvikAgent& agent) {
  return [&agent](const TaskTurn& turn, std::stop_token stop) {
    TurnRequest request;
    request.prompt = turn.prompt;
    request.conversation_id = turn.conversation_id;
    request.mode = turn.mode;
    request.research_mode = turn.research_mode;
    request.max_tool_calls = turn.max_tool_calls;
    const TurnAnswer answer = agent.ask(request, stop);
    return TaskTurnAnswer{answer.answer, answer.conversation_id};
  };
}

}  // namespace zorvik
