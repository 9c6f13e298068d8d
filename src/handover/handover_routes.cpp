// The hand-over rows of the cross-machine table: recipients, prepare and
// decline answered here, the others by their operations.
#include "common/gather.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"
#include "handover/handover.hpp"

#include "common/write_behind.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_asks.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The bound `prepare` gives the transcript rendering, so the text sent to be summed up does not
// grow with the session.
constexpr std::size_t kSummaryTranscript = 12000;

// Nullopt means the name is absent; a name given with an empty value comes back as an empty text.
std::optional<std::string> query_param(const ApiRequest& request, std::string_view name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return it->second;
}

Task<Answer> recipients(HostHandover& h, const ApiRequest& request) {
  // Without a team there is nobody to ask the relay about.
  const std::string team = query_param(request, "team").value_or("");
  // A team of blanks alone is refused like a missing one. The trimmed form serves this test only:
  // the call below gets the text as it came.
  if (trim_unicode(team).empty())
    co_return json_error_message_answer(400, "no_team", "Choose the team of the person to hand it to.");
  auto members = co_await list_team_members(*h.deps().share, team);
  if (!members) co_return answer_team_service_failure(members.error());
  co_return json_answer(200, Json{{"people", std::move(*members)}});
}

// What the blocking store read brings back in one piece, so that the coroutine needs no further
// read of the store.
struct SummaryAsk {
  Session session;
  Json body;
};

// Takes its arguments by value: the tasks wait in a vector until `gather` awaits them, when the
// temporaries their paths were built from are long gone.
Task<MachineAnswer> ask_machine(std::shared_ptr<VqState> vq, std::string machine, std::string method, std::string path,
                                std::optional<Json> body) {
  co_return co_await call_machine_api(std::move(vq), std::move(machine), std::move(method), std::move(path),
                                      std::move(body));
}

Task<Answer> prepare(std::shared_ptr<VqState> vq, std::string session_id) {
  auto build = [&vq, &session_id]() -> std::optional<SummaryAsk> {
    auto session = get_session(vq->store(), session_id);
    if (!session) return std::nullopt;
    std::vector<Json> entries = load_last_session_entries(vq->store(), session_id, kNewestEntries);
    Json agent = agent_choice_json(session->choice);
    // Overrides the model alone; the rest of the session's agent choice goes along unchanged.
    agent["model"] = "haiku";
    Json body = Json::object();
    body["text"] = "Title: " + session->title + "\n\n" + render_entries_as_transcript(entries, kSummaryTranscript);
    body["agent"] = std::move(agent);
    if (session->space) body["agentSpace"] = session_space_json(session->space);
    // The session is moved out last, since the body above is built from its title, choice and
    // space.
    return SummaryAsk{std::move(*session), std::move(body)};
  };
  auto ask = co_await run_blocking(build);
  if (!ask) co_return json_error_answer(404, "not_found");
  const Session& session = ask->session;
  std::vector<Task<MachineAnswer>> calls;
  // Encoding keeps the folder one query value: "/w/a&b" goes as "%2Fw%2Fa%26b", so its "&" starts
  // no second parameter.
  calls.push_back(ask_machine(vq, session.machine_id, "GET", "/api/git?cwd=" + percent_encode_uri_component(session.folder),
                              std::nullopt));
  calls.push_back(ask_machine(vq, session.machine_id, "POST", "/api/summary", std::move(ask->body)));
  std::vector<MachineAnswer> answers = co_await gather(std::move(calls));
  // The answers are read by the order of the pushes above: 0 is git, 1 the summary. Swapping the
  // pushes means swapping these.
  const Json summary = json_member_or_null(answer_json(answers[1]), "summary");
  std::string text;
  // An empty summary counts as none: with "" and the preview "Fix login" the text is "Fix login",
  // and with no preview either it is the title.
  if (summary.is_string() && !summary.get_ref<const std::string&>().empty()) text = summary.get<std::string>();
  else if (!session.preview.empty()) text = session.preview;
  else text = session.title;
  Json git = answers[0].answered && answers[0].json ? *answers[0].json : Json{{"repo", false}};
  co_return json_answer(200, Json{{"summary", std::move(text)}, {"git", std::move(git)}});
}

Task<Answer> decline(HostHandover& h, std::string offer_id) {
  auto told = co_await post_team_service_json(h.deps(), "POST", "/v1/handovers/" + percent_encode_uri_component(offer_id) + "/decline");
  // The cached offer is dropped whether or not the service took the decline, so this comes before
  // the failure checks.
  h.offers().remove(offer_id);
  if (!told && told.error().status == 401)
    co_return json_error_message_answer(401, "signed_out", told.error().message);
  if (!told) co_return answer_bad_request(told.error().message);
  co_return json_answer(static_cast<std::uint16_t>(told->status), std::move(told->body));
}

}  // namespace

HostHandover::~HostHandover() { note_save_settled(this); }

Task<Answer> HostHandover::run(VqCall& call, const VqRoute& route) {
  // Keeps this object alive across the awaits below, whose operations hold it by reference.
  auto keep = shared_from_this();
  ApiRequest& request = call.request;
  switch (route.op) {
    case VqOp::handover_recipients:
      co_return co_await recipients(*this, call.request);
    case VqOp::prepare_handover:
      co_return co_await prepare(call.vq, route.captures.at(0));
    case VqOp::send_handover:
      // The body moves together with its lease: `send_handover` copies out the fields it needs,
      // then lets go of both before its long waits.
      co_return co_await send_handover(*this, call.vq, route.captures.at(0), std::move(request.body),
                                       std::move(request.body_room));
    case VqOp::handover_inbox:
      co_return co_await list_handover_inbox(*this, call.vq);
    case VqOp::accept_handover:
      co_return co_await accept_handover(*this, call.vq, route.captures.at(0), std::move(request.body),
                                         std::move(request.body_room));
    case VqOp::decline_handover:
      co_return co_await decline(*this, route.captures.at(0));
    default:
      co_return json_error_answer(404, "no_route");
  }
}

}  // namespace ax
