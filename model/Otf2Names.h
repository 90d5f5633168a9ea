#pragma once
// Names shared by the OTF2 importer and exporter: the attributes and archive properties through
// which an archive written from a .vsk trace carries what OTF2's own records cannot say, so that
// reading it back gives the same trace. Archives from other tracers lack them; the importer then
// takes what the standard records give (docs/formats.md).
#include <cstdint>
#include <string>
#include <string_view>

namespace vsk::otf2names {

// Event attributes.
inline constexpr const char* ATTR_LOCATION = "vsk:location";      // UINT32: file << 16 | line, or section number
inline constexpr const char* ATTR_SIZE = "vsk:size";              // UINT32 \ the message fields where the events
inline constexpr const char* ATTR_TAG = "vsk:tag";                // INT32   | of the call do not carry them all
inline constexpr const char* ATTR_PEER = "vsk:peer";              // INT32   |
inline constexpr const char* ATTR_COMM = "vsk:comm";              // UINT32 /
inline constexpr const char* ATTR_UNFINISHED = "vsk:unfinished";  // INT64 on a Leave: the call never completed;
                                                                  // the value is the end time it was recorded with
inline constexpr const char* ATTR_SOURCE = "source code location";  // SOURCE_CODE_LOCATION on an Enter

// Archive and definition properties.
inline constexpr const char* PROP_TIME_START = "VSK::TIME_START";  // signed µs of local time that timestamp 0 is
inline constexpr const char* PROP_FDB = "VSK::FDB";                // the application database, verbatim
inline constexpr const char* PROP_NO_FDB = "VSK::NO_FDB";          // the trace had no application database
inline constexpr const char* PROP_SOURCES = "VSK::SOURCES";        // the location word of each source code location
                                                                   // definition, in order of reference ("-": none)
inline constexpr const char* PROP_RANK = "VSK::RANK";              // UINT32 on a location group: its MPI rank

// Region of a call kind that has no MPI name, and the prefix by which the importer knows it.
inline constexpr std::string_view KIND_REGION_PREFIX = "VSK_KIND_";
inline std::string kindRegionName(uint32_t kind) { return std::string(KIND_REGION_PREFIX) + std::to_string(kind); }

// Communicator names: the world and self communicators by their MPI names, every other one by
// its trace id.
inline constexpr std::string_view COMM_PREFIX = "vsk comm ";

}  // namespace vsk::otf2names
