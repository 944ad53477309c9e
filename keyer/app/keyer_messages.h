#pragma once

// Window messages between the keyer's windows, all numbered from WM_USER.

#include "platform/window_message.h"

using platform::WM_USER;

constexpr unsigned WM_FWD_KEYDOWN = WM_USER + 201;
constexpr unsigned WM_FWD_KEYUP = WM_USER + 202;
constexpr unsigned WM_FWD_CHAR = WM_USER + 203;
constexpr unsigned WM_FWD_DEADCHAR = WM_USER + 204;
constexpr unsigned WM_FWD_SYSKEYDOWN = WM_USER + 205;
constexpr unsigned WM_FWD_SYSKEYUP = WM_USER + 206;
constexpr unsigned WM_FWD_SYSCHAR = WM_USER + 207;
constexpr unsigned WM_FWD_SYSDEADCHAR = WM_USER + 208;
constexpr unsigned WM_PREVIEW_CLOSE = WM_USER + 211;
constexpr unsigned WM_PREVIEW_COMMAND = WM_USER + 212;
constexpr unsigned WM_FWD_IME_CHAR = WM_USER + 213;
constexpr unsigned WM_FWD_IME_KEYDOWN = WM_USER + 223;
constexpr unsigned WM_FWD_IME_KEYUP = WM_USER + 224;
constexpr unsigned WM_FWD_MOUSE = WM_USER + 225;
constexpr unsigned WM_REMOTE_REQUEST = WM_USER + 226;
constexpr unsigned WM_PREVIEW_SNAPSHOT = WM_USER + 227;
// The endpoint worker's outcome (an AudioDeviceOutcome record) to the main window.
constexpr unsigned WM_AUDIO_DEVICE_SET = WM_USER + 240;

// WM_PREVIEW_COMMAND codes (wParam).
constexpr platform::WPARAM PREVIEW_SHOW = 1;
constexpr platform::WPARAM PREVIEW_RESIZE = 2;
constexpr platform::WPARAM PREVIEW_REPAINT = 3;

// WM_FWD_MOUSE actions (wParam).
constexpr platform::WPARAM FWD_MOUSE_MOVE = 1;
constexpr platform::WPARAM FWD_MOUSE_DOWN = 2;
constexpr platform::WPARAM FWD_MOUSE_UP = 3;

// The frame timer's identifier in WM_TIMER.
constexpr platform::WPARAM OUTPUT_TIMER_ID = 4355;
