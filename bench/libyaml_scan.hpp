#pragma once
// The least any reader built on libyaml can cost: a bare event scan that keeps nothing, and the
// thread's CPU time to measure it against (the machine may be busy with other work, which wall
// time would count).

#include <yaml.h>

#include <cstddef>
#include <ctime>
#include <string_view>

namespace quorvine::bench {

// Reads every event and keeps nothing.
inline std::size_t libyaml_scan(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::size_t events = 0;
  yaml_event_t event;
  while (yaml_parser_parse(&parser, &event) != 0) {
    const yaml_event_type_t type = event.type;
    yaml_event_delete(&event);
    ++events;
    if (type == YAML_STREAM_END_EVENT) {
      break;
    }
  }
  yaml_parser_delete(&parser);
  return events;
}

// Whether `text` is well-formed YAML (UTF-8 included) whose first document is a mapping: every
// event read, nothing kept.
inline bool libyaml_mapping(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool first_node = true;
  bool mapping = false;
  bool ended = false;
  yaml_event_t event;
  while (yaml_parser_parse(&parser, &event) != 0) {
    const yaml_event_type_t type = event.type;
    yaml_event_delete(&event);
    if (first_node && (type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT ||
                       type == YAML_SCALAR_EVENT || type == YAML_ALIAS_EVENT)) {
      mapping = type == YAML_MAPPING_START_EVENT;
      first_node = false;
    }
    if (type == YAML_STREAM_END_EVENT) {
      ended = true;
      break;
    }
  }
  yaml_parser_delete(&parser);
  return ended && mapping;
}

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace quorvine::bench
