#pragma once

// The text that begins every response and notification of the remote protocol.
constexpr const char kResponsePrefix[] = "{\"type\" : \"response\", \"id\" : \"";
