#include "devhost/server/plugin_queue.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace devhost {

void PluginQueue::push(Job job) {
  job.req.ID = fmt::format("s-{}", ++seq_);
  queue_.push_back(std::move(job));
}

void PluginQueue::push(JobKind kind, std::string session, std::string_view method, std::string params) {
  Job j{kind};
  j.session = std::move(session);
  j.req.Method = std::string(method);
  j.req.Params = json::Raw{std::move(params)};
  push(std::move(j));
}

base::Status PluginQueue::dispatch() {
  if (inflight_ || queue_.empty()) return {};
  Job job = std::move(queue_.front());
  queue_.pop_front();
  if (auto st = plugin_.send(job.req); !st) return st;
  inflight_ = std::move(job);
  since_ = Clock::now();
  return {};
}

base::Result<std::pair<Job, pluginapi::Response>> PluginQueue::takeAnswer() {
  if (!inflight_) return base::fail(base::Error::make("the plugin closed its connection"));
  auto resp = plugin_.readResponse();
  if (!resp) return base::fail(resp.error());
  if (resp->ID != inflight_->req.ID)
    return base::fail(base::Error::make(
        fmt::format("the plugin answered {} to request {}", base::quote(resp->ID), base::quote(inflight_->req.ID))));
  Job job = std::move(*inflight_);
  inflight_.reset();
  return std::pair{std::move(job), std::move(*resp)};
}

}  // namespace devhost
