#pragma once
// The save programming model: save code writes through ISaveWriter and reads
// through ISaveReader and never touches JSON text itself.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/json/JsonWriter.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::api::saves {

// Text that is not one well-formed JSON value. Its own kind, apart from the
// number-format errors of typed reads: a load passes over a source whose
// document does not parse (a truncated file) and tries the next one, while a
// document of the wrong structure ends the load.
class JsonSyntaxException : public halvern::Exception {
 public:
  using halvern::Exception::Exception;
};

class ISaveWriteContext {
 public:
  virtual ~ISaveWriteContext() = default;
};

class ISaveLoadContext {
 public:
  virtual ~ISaveLoadContext() = default;
};

class ISaveWriter {
 public:
  virtual ~ISaveWriter() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Name(std::string_view name) = 0;
  virtual void WriteString(std::string_view text) = 0;
  virtual void WriteNull() = 0;
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteInt64(std::int64_t value) = 0;
  virtual void WriteUInt64(std::uint64_t value) = 0;
  // Non-finite values are refused with ArgumentException.
  virtual void WriteSingle(float value) = 0;
  virtual void WriteDouble(double value) = 0;
};

class ISaveReader {
 public:
  virtual ~ISaveReader() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual bool HasMoreElements() = 0;
  virtual void Name(std::string_view name) = 0;
  virtual bool TryName(std::string_view name) = 0;
  virtual std::string ReadString() = 0;
  // True when the current value is JSON null.
  virtual bool IsNull() = 0;
  virtual bool ReadBoolean() = 0;
  virtual std::uint8_t ReadByte() = 0;
  virtual std::uint16_t ReadUInt16() = 0;
  virtual std::int32_t ReadInt32() = 0;
  virtual std::uint32_t ReadUInt32() = 0;
  virtual std::int64_t ReadInt64() = 0;
  virtual std::uint64_t ReadUInt64() = 0;
  virtual float ReadSingle() = 0;
  virtual double ReadDouble() = 0;
};

// Writes UTF-8 JSON into a growable buffer, validating the structure.
class JsonSaveWriter final : public ISaveWriter {
 public:
  explicit JsonSaveWriter(bool indented);
  ~JsonSaveWriter() override;
  JsonSaveWriter(const JsonSaveWriter&) = delete;
  JsonSaveWriter& operator=(const JsonSaveWriter&) = delete;

  // A copy of everything written so far.
  std::vector<std::uint8_t> ToBytes() const;
  std::string_view Text() const noexcept { return writer_.Text(); }
  void Dispose() noexcept {}

  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void Name(std::string_view name) override;
  void WriteString(std::string_view text) override;
  void WriteNull() override;
  void WriteBoolean(bool value) override;
  void WriteInt64(std::int64_t value) override;
  void WriteUInt64(std::uint64_t value) override;
  void WriteSingle(float value) override;
  void WriteDouble(double value) override;

 private:
  json::JsonWriter writer_;
};

// Walks a parsed JSON document with a current value and a stack of frames.
class JsonSaveReader final : public ISaveReader {
 public:
  // Throws JsonSyntaxException on text that is not one well-formed JSON value.
  explicit JsonSaveReader(std::span<const std::uint8_t> utf8);
  explicit JsonSaveReader(std::string_view utf8);
  ~JsonSaveReader() override;
  JsonSaveReader(const JsonSaveReader&) = delete;
  JsonSaveReader& operator=(const JsonSaveReader&) = delete;

  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  bool HasMoreElements() override;
  void Name(std::string_view name) override;
  bool TryName(std::string_view name) override;
  std::string ReadString() override;
  bool IsNull() override;
  bool ReadBoolean() override;
  std::uint8_t ReadByte() override;
  std::uint16_t ReadUInt16() override;
  std::int32_t ReadInt32() override;
  std::uint32_t ReadUInt32() override;
  std::int64_t ReadInt64() override;
  std::uint64_t ReadUInt64() override;
  float ReadSingle() override;
  double ReadDouble() override;

  // Back to the document's root with no frame open, to read it again.
  void Reset() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::api::saves
