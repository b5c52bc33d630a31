// The smallest pictures of each accepted type, as base64, for the tests of image input.
#pragma once

namespace vantorel::test {

inline constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";
inline constexpr const char* kJpeg = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAA==";
inline constexpr const char* kGif = "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
inline constexpr const char* kWebp = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";

}  // namespace vantorel::test
