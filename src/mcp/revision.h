// The MCP revisions the endpoint speaks, and what each adds to what a client sees.
//
// A client of the 2024-11-05 to 2025-11-25 revisions opens with "initialize"; the version it
// settles there governs its later requests. A client of 2026-07-28 sends no "initialize": each
// request names its revision in params._meta and is served on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qp::mcp {

// In order of age, so that a feature test is a comparison.
enum class Revision : uint8_t { k20241105, k20250326, k20250618, k20251125, k20260728 };

// Every revision, newest first, as server/discover lists them.
inline constexpr std::array<std::string_view, 5> kRevisionNames = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::string_view RevisionName(Revision r);
// The revision of a version text; nullopt for a text that names none of them.
std::optional<Revision> ParseRevision(std::string_view name);

// What the revisions add, each from the revision named on.
inline bool HasAnnotations(Revision r) { return r >= Revision::k20250326; }  // tool annotations
inline bool HasOutputSchemas(Revision r) { return r >= Revision::k20250618; }  // titles, outputSchema, structuredContent
inline bool IsStateless(Revision r) { return r >= Revision::k20260728; }  // _meta per request, resultType

// The per-request _meta keys of stateless requests, and the serverInfo key of results.
inline constexpr std::string_view kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesMeta = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoMeta = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes of stateless requests. Requests of the initialize era keep the single
// code -32000 they have always had.
inline constexpr int64_t kLegacyErrorCode = -32000;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kUnsupportedVersion = -32022;

}  // namespace qp::mcp
