/*
 * Finds commands by name and runs one call on the calling thread. When the arguments hold a text
 * under job_id_key, call builds a Job that turns its progress reports into event objects for
 * on_progress. It registers the Job under that id for the handler's run, so cancel_job reaches it;
 * otherwise the handler gets a null job.
 */
#include "main/command_table.hpp"

namespace dederu::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

const Command* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

namespace {

Json progress_event(const std::string& job_id, const Progress& progress) {
  Json event = Json::object();
  event["jobId"] = job_id;
  event["phase"] = progress.phase;
  event["done"] = progress.done;
  // An unknown total is written as null, not left out, so every event has the same keys.
  event["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  event["name"] = progress.name;
  // Only a list's progress names the items that ended; other events keep their shape.
  if (!progress.ended.empty()) {
    Json ended = Json::array();
    for (const auto& item : progress.ended) {
      Json entry = Json::object();
      entry["index"] = item.index;
      entry["path"] = item.name;
      entry["sent"] = item.succeeded;
      entry["error"] = item.succeeded ? Json(nullptr) : Json(item.error);
      ended.push_back(std::move(entry));
    }
    event["ended"] = std::move(ended);
  }
  if (!progress.tls_version.empty()) event["tlsVersion"] = progress.tls_version;
  return event;
}

}  // namespace

Result<JsonText> CommandTable::call(std::string_view name, const Json& args,
                                    const ProgressSink& on_progress) const {
  const Command* command = find(name);
  if (command == nullptr) return fail(fmt::format("command {} not found", name));
  // The one place where an escaping exception (a bad allocation, a library throw) is
  // turned into an answer, so no call is ever left without one.
  try {
    // Arguments that are not an object, or a jobId that is not a text, run the handler with no
    // job.
    const auto named = args.is_object() ? args.find(job_id_key) : args.end();
    if (named == args.end() || !named->is_string()) return command->handler(args, nullptr);
    const std::string job_id = named->get<std::string>();
    Job::Sink sink;
    if (on_progress) {
      // The sink holds references to on_progress and job_id, both of which outlive job within this
      // block.
      sink = [&on_progress, &job_id](const Progress& progress) {
        on_progress(progress_event(job_id, progress));
      };
    }
    Job job(std::move(sink));
    // Declared after job, entry is destroyed first, so it never outlives the job it names.
    const JobRegistry::Entry entry(*jobs_, job_id, job);
    return command->handler(args, &job);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error in command {}: {}", name, e.what()));
  }
}

}  // namespace dederu::commands
