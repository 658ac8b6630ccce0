// The metrics routes: the Prometheus text exposition (version 0.0.4) and its JSON summary, both
// recomputed on every scrape from the dashboard's sources.
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/dashboard.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"

namespace kelvarin::server {

namespace {

// Turns readings of the dashboard's telemetry, provider records and index inspection into a
// response body. For the text form, `metrics` appends to a single string: the query block, then
// the samples of one provider record after another, then the index block, with types and help
// texts taken from tables of this struct. The line helpers write a name with its labels first,
// then the value and a line break. `api_metrics` gives the provider and query parts as JSON and
// leaves the index out. No totals are kept here between requests, so counters are whatever the
// sources report.
struct MetricsFamily {
  std::string_view name;
  // Printed unchanged after `# TYPE`, so it has to be a type word of the exposition format; the
  // tables use "gauge" and "counter".
  std::string_view type;
  // Printed unescaped on the `# HELP` line, so a help text must not hold a line break.
  std::string_view help;
};

// `metrics` picks these entries by position, 0 to 6, and pairs each with a field of the query
// summary. Reordering or inserting an entry here without changing those indexes would publish
// values under the wrong names.
constexpr std::array<MetricsFamily, 7> kMetricsQueryFamilies = {{
    {"kelvarin_query_requests_window", "gauge",
     "Search requests in the retained telemetry window."},
    {"kelvarin_query_errors_window", "gauge", "Search errors in the retained telemetry window."},
    {"kelvarin_query_empty_results_window", "gauge",
     "Searches with no results in the retained telemetry window."},
    {"kelvarin_query_requests_per_second", "gauge",
     "Search request rate over the retained telemetry window."},
    {"kelvarin_query_error_rate", "gauge",
     "Fraction of searches that returned errors in the retained telemetry window."},
    {"kelvarin_query_empty_result_rate", "gauge",
     "Fraction of searches with no results in the retained telemetry window."},
    {"kelvarin_query_latency_ms", "gauge",
     "Estimated query latency quantile in milliseconds over the retained telemetry window."},
}};

// Used for the headers only: `metrics_provider_block` spells the sample names out again as
// literals, so a name changed here must be changed there too, or its samples lose their type and
// help text.
constexpr std::array<MetricsFamily, 11> kMetricsProviderFamilies = {{
    {"kelvarin_provider_compiled", "gauge",
     "Whether this server build includes the provider integration."},
    {"kelvarin_provider_observed", "gauge",
     "Whether Kelvarin has ever received lifecycle telemetry for the provider."},
    {"kelvarin_provider_events_total", "counter", "Lifecycle events recorded for the provider."},
    {"kelvarin_provider_sessions_started_total", "counter", "Provider sessions started."},
    {"kelvarin_provider_sessions_ended_total", "counter", "Provider sessions ended."},
    {"kelvarin_provider_retrieval_events_total", "counter",
     "Provider lifecycle events categorized as retrieval."},
    {"kelvarin_provider_capture_events_total", "counter",
     "Provider lifecycle events categorized as capture."},
    {"kelvarin_provider_sessions_active", "gauge",
     "Active provider sessions observed by Kelvarin."},
    {"kelvarin_provider_last_seen_timestamp_seconds", "gauge",
     "Unix timestamp of the last received provider event, or zero if none."},
    {"kelvarin_provider_recent_events", "gauge",
     "Events by bounded lifecycle category in the retained provider event ledger."},
    {"kelvarin_provider_token_usage_recent", "gauge",
     "Tokens reported in the retained provider event ledger."},
}};

// Read by position like the query table: entry 0 goes with the source document count, entry 6 with
// the segment count.
constexpr std::array<MetricsFamily, 7> kMetricsIndexFamilies = {{
    {"kelvarin_index_source_documents", "gauge", "Source documents in the project memory index."},
    {"kelvarin_index_records", "gauge", "Records in the project memory index."},
    {"kelvarin_index_dirty", "gauge", "Whether the memory index has unpublished changes."},
    {"kelvarin_index_store_revision", "gauge", "Current mutable store revision."},
    {"kelvarin_index_snapshot_revision", "gauge", "Published search snapshot revision."},
    {"kelvarin_index_revision_lag", "gauge",
     "Difference between store and published snapshot revisions."},
    {"kelvarin_index_segments", "gauge", "Number of segments in the published search snapshot."},
}};

// Both the label values and the exact texts that an event's category is compared with. An event of
// another category is counted under none of them.
constexpr std::array<std::string_view, 5> kMetricsCategories = {
    "session", "retrieval", "compaction", "capture", "lifecycle"};
// The order is tied to the `fields` array in `metrics_provider_block`, which lists the matching
// event members; the two must change together.
constexpr std::array<std::string_view, 4> kMetricsTokenKinds = {
    "input", "output", "cache_creation_input", "cache_read_input"};

void metrics_header(std::string& out, const MetricsFamily& family) {
  out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
  out.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
}

// The largest 64-bit value has 20 digits, so 24 bytes hold any input and the conversion's error
// code needs no check.
void metrics_append_u64(std::string& out, uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// The shortest decimal form that reads back to the same value, never with an exponent: "0",
// "0.5", "60000", "1700000000.123".
void metrics_append_f64(std::string& out, double value) {
  // Handled before the conversion because `std::to_chars` would write "nan" and "inf", while the
  // exposition format spells them "NaN", "+Inf" and "-Inf".
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Negative zero compares equal to 0, so the assignment replaces it with positive zero and leaves
  // other values alone.
  if (value == 0) value = 0;  // no "-0"
  // Fixed notation can be long: the largest double takes 309 digits, and the smallest ones need
  // over 320 characters of leading zeros and digits. 400 bytes cover both, with a sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, end);
}

// `name{label="value",...} ` without the value.
void metrics_sample(std::string& out, std::string_view name,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  out.append(name);
  if (labels.size() != 0) {
    out.push_back('{');
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) out.push_back(',');
      first = false;
      // Label values are copied in without escaping, so callers must pass text free of quotes,
      // backslashes and line breaks.
      out.append(label).append("=\"").append(value).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
}

// Writes one complete sample line. With name `m`, the label pair `kind`, `input` and value 3 it
// appends `m{kind="input"} 3`; with an empty label list the braces are left out and the line is `m
// 3`.
void metrics_line_u64(std::string& out, std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                      uint64_t value) {
  metrics_sample(out, name, labels);
  metrics_append_u64(out, value);
  out.push_back('\n');
}

void metrics_line_f64(std::string& out, std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                      double value) {
  metrics_sample(out, name, labels);
  metrics_append_f64(out, value);
  out.push_back('\n');
}

// Adds without wrapping round. The test subtracts from the maximum, which cannot overflow, whereas
// testing `a + b` itself could. With `a` one below the maximum and `b` = 3, the room left is 1, so
// the result stays at the maximum.
uint64_t metrics_saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Appends the samples of one provider, each labelled with its key. The plain totals are copied
// from the record; the category and token figures are summed here from the events the record
// carries, so they cover those events and can be lower than the totals.
void metrics_provider_block(std::string& out, const DashboardIntegrationStatus& record) {
  const std::string_view key = record.provider_key;
  const std::pair<std::string_view, std::string_view> provider{"provider", key};
  metrics_line_u64(out, "kelvarin_provider_events_total", {provider}, record.events_total);
  metrics_line_u64(out, "kelvarin_provider_compiled", {provider}, record.compiled ? 1 : 0);
  // Observed depends on a last-seen time being present, not on the event count. It also tells a
  // provider without one apart from a real timestamp, since the timestamp sample below falls back
  // to 0.
  metrics_line_u64(out, "kelvarin_provider_observed", {provider},
                   record.last_seen_ms.has_value() ? 1 : 0);
  metrics_line_u64(out, "kelvarin_provider_sessions_started_total", {provider},
                   record.sessions_started);
  metrics_line_u64(out, "kelvarin_provider_sessions_ended_total", {provider},
                   record.sessions_ended);
  metrics_line_u64(out, "kelvarin_provider_retrieval_events_total", {provider},
                   record.retrieval_events);
  metrics_line_u64(out, "kelvarin_provider_capture_events_total", {provider},
                   record.capture_events);
  metrics_line_u64(out, "kelvarin_provider_sessions_active", {provider}, record.sessions_active);
  // The record holds milliseconds and the metric is in seconds; dividing by 1000.0 keeps the
  // fraction, so 1700000000123 becomes 1700000000.123.
  metrics_line_f64(out, "kelvarin_provider_last_seen_timestamp_seconds", {provider},
                   record.last_seen_ms ? static_cast<double>(*record.last_seen_ms) / 1000.0 : 0.0);

  // Both arrays start at zero and are written out in full below, so a category or token kind
  // without events still gives a sample of 0 and its series does not vanish between scrapes.
  std::array<uint64_t, kMetricsCategories.size()> categories{};
  std::array<uint64_t, kMetricsTokenKinds.size()> tokens{};
  for (const services::telemetry::ProviderLifecycleEvent& event : record.events) {
    for (std::size_t i = 0; i < kMetricsCategories.size(); ++i) {
      if (event.category == kMetricsCategories[i]) ++categories[i];
    }
    // Pointers to the optionals let one loop handle the four counts. A count the event does not
    // report adds nothing.
    const std::array<const std::optional<uint64_t>*, 4> fields = {
        &event.input_tokens, &event.output_tokens, &event.cache_creation_input_tokens,
        &event.cache_read_input_tokens};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i]->has_value()) tokens[i] = metrics_saturating_add(tokens[i], **fields[i]);
    }
  }
  for (std::size_t i = 0; i < kMetricsCategories.size(); ++i) {
    metrics_line_u64(out, "kelvarin_provider_recent_events",
                     {provider, {"category", kMetricsCategories[i]}}, categories[i]);
  }
  for (std::size_t i = 0; i < kMetricsTokenKinds.size(); ++i) {
    metrics_line_u64(out, "kelvarin_provider_token_usage_recent",
                     {provider, {"kind", kMetricsTokenKinds[i]}}, tokens[i]);
  }
}

// Gathers the telemetry and provider data first, then builds the text in order and responds once
// at the end.
void metrics(const AppState& state, Responder respond) {
  const services::telemetry::TelemetrySnapshot telemetry = dashboard_telemetry(state);
  const std::vector<DashboardIntegrationStatus> integrations =
      dashboard_integrations(state.project_root, provider_store_source(state));
  const services::telemetry::QuerySummary& query = telemetry.query_summary;

  std::string out;
  // A starting capacity to spare reallocations, not a limit: the string still grows with the
  // number of providers.
  out.reserve(16 * 1024);
  out.append("# Kelvarin operational metrics\n");
  metrics_header(out, kMetricsQueryFamilies[0]);
  metrics_line_u64(out, kMetricsQueryFamilies[0].name, {}, query.requests);
  metrics_header(out, kMetricsQueryFamilies[1]);
  metrics_line_u64(out, kMetricsQueryFamilies[1].name, {}, query.errors);
  metrics_header(out, kMetricsQueryFamilies[2]);
  metrics_line_u64(out, kMetricsQueryFamilies[2].name, {}, query.empty_results);
  metrics_header(out, kMetricsQueryFamilies[3]);
  metrics_line_f64(out, kMetricsQueryFamilies[3].name, {}, query.requests_per_second);
  metrics_header(out, kMetricsQueryFamilies[4]);
  metrics_line_f64(out, kMetricsQueryFamilies[4].name, {}, query.error_rate);
  metrics_header(out, kMetricsQueryFamilies[5]);
  metrics_line_f64(out, kMetricsQueryFamilies[5].name, {}, query.empty_result_rate);
  metrics_header(out, kMetricsQueryFamilies[6]);
  // Two samples share the one latency header and differ in their quantile label: 0.5 carries the
  // p50 value, 0.95 the p95 value.
  metrics_line_f64(out, kMetricsQueryFamilies[6].name, {{"quantile", "0.5"}}, query.p50_ms);
  metrics_line_f64(out, kMetricsQueryFamilies[6].name, {{"quantile", "0.95"}}, query.p95_ms);

  // Headers go out before the loop because a name may have just one HELP and one TYPE line, while
  // the samples repeat for each provider.
  for (const MetricsFamily& family : kMetricsProviderFamilies)
    metrics_header(out, family);
  for (const DashboardIntegrationStatus& record : integrations) {
    metrics_provider_block(out, record);
  }

  for (const MetricsFamily& family : kMetricsIndexFamilies)
    metrics_header(out, family);
  // The index headers are already written at this point. Without an inspection the samples are
  // left out rather than reported as 0, which would look like an empty index.
  if (std::optional<pipeline::store::IndexStoreInspection> inspection =
          dashboard_inspection(state)) {
    // The inspection is moved from here, so the samples below must read `index` and not
    // `inspection`.
    const DashboardIndexStatus index = dashboard_index_status(std::move(*inspection));
    metrics_line_u64(out, kMetricsIndexFamilies[0].name, {}, index.source_document_count);
    metrics_line_u64(out, kMetricsIndexFamilies[1].name, {}, index.record_count);
    metrics_line_u64(out, kMetricsIndexFamilies[2].name, {}, index.dirty ? 1 : 0);
    metrics_line_u64(out, kMetricsIndexFamilies[3].name, {}, index.store_revision);
    metrics_line_u64(out, kMetricsIndexFamilies[4].name, {}, index.snapshot_revision);
    metrics_line_u64(out, kMetricsIndexFamilies[5].name, {}, index.revision_lag);
    metrics_line_u64(out, kMetricsIndexFamilies[6].name, {},
                     index.snapshot ? index.snapshot->segment_count : 0);
  }

  HttpResponse response;
  response.status = 200;
  // The version parameter tells the scraper which text format to parse.
  response.headers.emplace_back("content-type", "text/plain; version=0.0.4");
  response.body = std::move(out);
  respond(std::move(response));
}

// Serves the JSON summary. Unlike the text form it carries each provider's `state`, but no token
// or category figures.
void api_metrics(const AppState& state, Responder respond) {
  const std::vector<DashboardIntegrationStatus> integrations =
      dashboard_integrations(state.project_root, provider_store_source(state));
  const services::telemetry::TelemetrySnapshot telemetry = dashboard_telemetry(state);
  // Made an array explicitly so that having no providers gives `[]`; a default JSON value would
  // come out as `null`.
  nlohmann::json providers = nlohmann::json::array();
  for (const DashboardIntegrationStatus& record : integrations) {
    providers.push_back(nlohmann::json{{"provider", record.provider},
                                       {"compiled", record.compiled},
                                       {"state", record.state},
                                       {"events_total", record.events_total},
                                       {"sessions_started", record.sessions_started},
                                       {"sessions_ended", record.sessions_ended},
                                       {"sessions_active", record.sessions_active},
                                       {"retrieval_events", record.retrieval_events},
                                       {"capture_events", record.capture_events}});
  }
  respond(HttpResponse::json_value(
      200, nlohmann::json{{"providers", std::move(providers)},
                          {"query", query_summary_value(telemetry.query_summary)}}));
}

}  // namespace

// Registers both GET routes. The handlers pass the state on by reference, and both functions
// finish reading it before they respond.
void add_metrics_routes(RouteTable& table) {
  table.add("/api/metrics", "GET", "api_metrics",
            [](const RequestContext& context, Responder respond) {
              api_metrics(*context.state, std::move(respond));
            });
  table.add("/metrics", "GET", "metrics", [](const RequestContext& context, Responder respond) {
    metrics(*context.state, std::move(respond));
  });
}

}  // namespace kelvarin::server
