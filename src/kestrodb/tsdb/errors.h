// Error values of the series index and storage package.
//
// Fixed values, created once during static initialisation and compared by
// identity (`err == kestrodb::tsdb::ErrFieldTypeConflict`); each text is the
// whole message.
//
// Thread safety: immutable; may be read from any thread.
#pragma once

#include "base/error.h"

namespace kestrodb::tsdb {

extern const base::Error ErrFormatNotFound;       // "format not found"
extern const base::Error ErrUnknownEngineFormat;  // "unknown engine format"
// "field overflow": a measurement already has the 255 fields an 8-bit field
// ID can number, or a stored field table carries an ID outside 0..255.
extern const base::Error ErrFieldOverflow;
extern const base::Error ErrFieldTypeConflict;  // "field type conflict"
extern const base::Error ErrFieldNotFound;      // "field not found"
extern const base::Error ErrFieldUnmappedID;    // "field ID not mapped"
extern const base::Error ErrEngineClosed;       // "engine is closed"
extern const base::Error ErrShardDisabled;      // "shard is disabled"
extern const base::Error ErrShardNotFound;      // "shard not found"
extern const base::Error ErrStoreClosed;        // "store is closed"

}  // namespace kestrodb::tsdb
