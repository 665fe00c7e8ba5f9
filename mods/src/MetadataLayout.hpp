#pragma once
// The decoded layout of an assembly file: PE sections, the metadata root,
// its heaps and every metadata table as rows of column values. The column
// schema of each table and the coded index kinds are the file format's own.
// Shared by the reader and the writer of AssemblyImage; no threads.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/mods/AssemblyImage.hpp"

namespace halvern::relay::server::mods {
namespace metadata {

// Column kinds: below 0x40 a table index into that table; kCoded + n a coded
// index of kind n.
inline constexpr std::uint8_t kU16 = 0xF0, kU32 = 0xF1, kStr = 0xF2, kGuid = 0xF3, kBlob = 0xF4,
                              kCoded = 0x80;
inline constexpr std::uint8_t kNoTable = 0xFF;

enum Table : std::uint8_t {
  kModule = 0x00,
  kTypeRef = 0x01,
  kTypeDef = 0x02,
  kFieldPtr = 0x03,
  kField = 0x04,
  kMethodPtr = 0x05,
  kMethodDef = 0x06,
  kParamPtr = 0x07,
  kParam = 0x08,
  kInterfaceImpl = 0x09,
  kMemberRef = 0x0A,
  kConstant = 0x0B,
  kCustomAttribute = 0x0C,
  kFieldMarshal = 0x0D,
  kDeclSecurity = 0x0E,
  kClassLayout = 0x0F,
  kFieldLayout = 0x10,
  kStandAloneSig = 0x11,
  kEventMap = 0x12,
  kEventPtr = 0x13,
  kEvent = 0x14,
  kPropertyMap = 0x15,
  kPropertyPtr = 0x16,
  kProperty = 0x17,
  kMethodSemantics = 0x18,
  kMethodImpl = 0x19,
  kModuleRef = 0x1A,
  kTypeSpec = 0x1B,
  kImplMap = 0x1C,
  kFieldRva = 0x1D,
  kEncLog = 0x1E,
  kEncMap = 0x1F,
  kAssembly = 0x20,
  kAssemblyProcessor = 0x21,
  kAssemblyOs = 0x22,
  kAssemblyRef = 0x23,
  kAssemblyRefProcessor = 0x24,
  kAssemblyRefOs = 0x25,
  kFile = 0x26,
  kExportedType = 0x27,
  kManifestResource = 0x28,
  kNestedClass = 0x29,
  kGenericParam = 0x2A,
  kMethodSpec = 0x2B,
  kGenericParamConstraint = 0x2C,
};
inline constexpr std::uint32_t kTableCount = 0x2D;

enum Coded : std::uint8_t {
  kTypeDefOrRef = kCoded,
  kHasConstant,
  kHasCustomAttribute,
  kHasFieldMarshal,
  kHasDeclSecurity,
  kMemberRefParent,
  kHasSemantics,
  kMethodDefOrRef,
  kMemberForwarded,
  kImplementation,
  kCustomAttributeType,
  kResolutionScope,
  kTypeOrMethodDef,
};

struct CodedIndex {
  std::uint8_t bits;
  std::uint8_t count;
  std::uint8_t tables[22];
};

inline constexpr CodedIndex kCodedIndices[] = {
    {2, 3, {kTypeDef, kTypeRef, kTypeSpec}},
    {2, 3, {kField, kParam, kProperty}},
    {5, 22, {kMethodDef,        kField,        kTypeRef,
             kTypeDef,          kParam,        kInterfaceImpl,
             kMemberRef,        kModule,       kDeclSecurity,
             kProperty,         kEvent,        kStandAloneSig,
             kModuleRef,        kTypeSpec,     kAssembly,
             kAssemblyRef,      kFile,         kExportedType,
             kManifestResource, kGenericParam, kGenericParamConstraint,
             kMethodSpec}},
    {1, 2, {kField, kParam}},
    {2, 3, {kTypeDef, kMethodDef, kAssembly}},
    {3, 5, {kTypeDef, kTypeRef, kModuleRef, kMethodDef, kTypeSpec}},
    {1, 2, {kEvent, kProperty}},
    {1, 2, {kMethodDef, kMemberRef}},
    {1, 2, {kField, kMethodDef}},
    {2, 3, {kFile, kAssemblyRef, kExportedType}},
    {3, 5, {kNoTable, kNoTable, kMethodDef, kMemberRef, kNoTable}},
    {2, 4, {kModule, kModuleRef, kAssemblyRef, kTypeRef}},
    {1, 2, {kTypeDef, kMethodDef}},
};

struct TableSchema {
  std::uint8_t count;
  std::uint8_t columns[9];
};

inline constexpr TableSchema kTables[kTableCount] = {
    {5, {kU16, kStr, kGuid, kGuid, kGuid}},                         // Module
    {3, {kResolutionScope, kStr, kStr}},                            // TypeRef
    {6, {kU32, kStr, kStr, kTypeDefOrRef, kField, kMethodDef}},     // TypeDef
    {1, {kField}},                                                  // FieldPtr
    {3, {kU16, kStr, kBlob}},                                       // Field
    {1, {kMethodDef}},                                              // MethodPtr
    {6, {kU32, kU16, kU16, kStr, kBlob, kParam}},                   // MethodDef
    {1, {kParam}},                                                  // ParamPtr
    {3, {kU16, kU16, kStr}},                                        // Param
    {2, {kTypeDef, kTypeDefOrRef}},                                 // InterfaceImpl
    {3, {kMemberRefParent, kStr, kBlob}},                           // MemberRef
    {3, {kU16, kHasConstant, kBlob}},                               // Constant
    {3, {kHasCustomAttribute, kCustomAttributeType, kBlob}},        // CustomAttribute
    {2, {kHasFieldMarshal, kBlob}},                                 // FieldMarshal
    {3, {kU16, kHasDeclSecurity, kBlob}},                           // DeclSecurity
    {3, {kU16, kU32, kTypeDef}},                                    // ClassLayout
    {2, {kU32, kField}},                                            // FieldLayout
    {1, {kBlob}},                                                   // StandAloneSig
    {2, {kTypeDef, kEvent}},                                        // EventMap
    {1, {kEvent}},                                                  // EventPtr
    {3, {kU16, kStr, kTypeDefOrRef}},                               // Event
    {2, {kTypeDef, kProperty}},                                     // PropertyMap
    {1, {kProperty}},                                               // PropertyPtr
    {3, {kU16, kStr, kBlob}},                                       // Property
    {3, {kU16, kMethodDef, kHasSemantics}},                         // MethodSemantics
    {3, {kTypeDef, kMethodDefOrRef, kMethodDefOrRef}},              // MethodImpl
    {1, {kStr}},                                                    // ModuleRef
    {1, {kBlob}},                                                   // TypeSpec
    {4, {kU16, kMemberForwarded, kStr, kModuleRef}},                // ImplMap
    {2, {kU32, kField}},                                            // FieldRVA
    {2, {kU32, kU32}},                                              // EncLog
    {1, {kU32}},                                                    // EncMap
    {9, {kU32, kU16, kU16, kU16, kU16, kU32, kBlob, kStr, kStr}},   // Assembly
    {1, {kU32}},                                                    // AssemblyProcessor
    {3, {kU32, kU32, kU32}},                                        // AssemblyOS
    {9, {kU16, kU16, kU16, kU16, kU32, kBlob, kStr, kStr, kBlob}},  // AssemblyRef
    {2, {kU32, kAssemblyRef}},                                      // AssemblyRefProcessor
    {4, {kU32, kU32, kU32, kAssemblyRef}},                          // AssemblyRefOS
    {3, {kU32, kStr, kBlob}},                                       // File
    {5, {kU32, kU32, kStr, kStr, kImplementation}},                 // ExportedType
    {4, {kU32, kU32, kStr, kImplementation}},                       // ManifestResource
    {2, {kTypeDef, kTypeDef}},                                      // NestedClass
    {4, {kU16, kU16, kTypeOrMethodDef, kStr}},                      // GenericParam
    {2, {kMethodDefOrRef, kBlob}},                                  // MethodSpec
    {2, {kGenericParam, kTypeDefOrRef}},                            // GenericParamConstraint
};

}  // namespace metadata

struct AssemblyImage::Layout {
  struct Section {
    std::uint32_t virtual_size, va, raw_size, raw_ptr;
  };
  struct Stream {
    std::string name;
    std::uint32_t offset = 0;  // from the metadata root
    std::uint32_t size = 0;
  };

  std::vector<std::uint8_t> file;
  std::uint32_t pe_offset = 0, optional_offset = 0, directories_offset = 0, section_table_offset = 0;
  std::uint32_t section_count = 0;
  std::vector<Section> sections;
  std::uint32_t cli_offset = 0, metadata_offset = 0, metadata_size = 0;
  std::vector<std::uint8_t> version;  // the root's version bytes, padded as stored
  std::uint16_t metadata_flags = 0;
  std::vector<Stream> streams;
  std::uint32_t strings_offset = 0, strings_size = 0, blob_offset = 0, blob_size = 0;
  std::uint8_t tables_major = 0, tables_minor = 0, heap_sizes = 0;
  std::uint64_t valid = 0, sorted = 0;
  std::array<std::uint32_t, 64> rows{};
  std::array<std::vector<std::uint32_t>, metadata::kTableCount> cells;

  // File offset of size bytes at rva; throws when they are not in the file.
  std::uint32_t RvaToOffset(std::uint32_t rva, std::uint32_t size) const;
  std::string_view String(std::uint32_t index) const;
  std::span<const std::uint8_t> Blob(std::uint32_t index) const;
  std::uint32_t IndexWidth(std::uint8_t kind) const;
  std::uint32_t RowSize(std::uint32_t table) const;
  std::uint32_t Cell(std::uint32_t table, std::uint32_t row, std::uint32_t column) const;
  // (table, 1-based row) of a coded index value.
  std::pair<std::uint32_t, std::uint32_t> Decode(std::uint8_t coded, std::uint32_t value) const;
};

}  // namespace halvern::relay::server::mods
