/*
 * Defines the package's error values, each built from its full message. The header must be
 * included here: its extern declarations give these constants external linkage, which a const at
 * namespace scope lacks by default, so other sources can link to them.
 */
#include "kestrodb/tsdb/errors.h"

namespace kestrodb::tsdb {

const base::Error ErrFormatNotFound = base::Error::New("format not found");
const base::Error ErrUnknownEngineFormat = base::Error::New("unknown engine format");
const base::Error ErrFieldOverflow = base::Error::New("field overflow");
const base::Error ErrFieldTypeConflict = base::Error::New("field type conflict");
const base::Error ErrFieldNotFound = base::Error::New("field not found");
const base::Error ErrFieldUnmappedID = base::Error::New("field ID not mapped");
const base::Error ErrEngineClosed = base::Error::New("engine is closed");
const base::Error ErrShardDisabled = base::Error::New("shard is disabled");
const base::Error ErrShardNotFound = base::Error::New("shard not found");
const base::Error ErrStoreClosed = base::Error::New("store is closed");

}  // namespace kestrodb::tsdb
