/*
 * Builds the context the secret tools share and hands the call to the tool named, answering with
 * an error result for a name it doesn't run.
 */
#include "secret_tools/secret_tool_calls.hpp"

#include "secret_tools/secret_asks.hpp"
#include "secret_tools/secret_http.hpp"
#include "secret_tools/secret_run.hpp"
#include "tools/host_tool_calls.hpp"
#include "tools/tool_result.hpp"

namespace ax {

Task<Json> call_secret_tool(const HostToolServices& services, std::string tool, Json args,
                            std::shared_ptr<SessionRun> run, std::string computer) {
  SecretToolContext context = secret_tool_context(services, std::move(run), std::move(computer));
  // The tools take `context` by reference; awaiting them here keeps this coroutine's frame, and so
  // the context, alive until they finish.
  if (tool == "secret_http") co_return co_await run_secret_http_tool(context, std::move(args));
  if (tool == "secret_run") co_return co_await run_secret_run_tool(context, std::move(args));
  co_return tool_error_result(tool + " can't run on this computer yet.");
}

}  // namespace ax
