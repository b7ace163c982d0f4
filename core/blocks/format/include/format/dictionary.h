#pragma once
// Names of classes, instances, subclasses and parameters, and dictionary texts, in the
// instrument's current language (English where a translation is missing or empty).
//
// Texts point into the generated tables (constants) unless said otherwise.
#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

// The class holding the front-panel and system texts and enumerations.
inline constexpr u8 VELK_STRINGS_CLASS = 0xEC;

// Text id of the CISP's class table (id >= 0) or of the shared table (id < 0, entry ~id);
// null when the class is unknown or the id lies outside the table.
const char16be* PA_Get_Dict_String(CISP cisp, i16 id);
// Text id of the front-panel and system text table; null when the table has no such text.
const char16be* PA_Get_Dictionary_String(i16 id);

// The class name; "Wrong C" for an id that names no class.
const char16be* PA_Get_Class_Name(u8 class_id);
// The instance's name for a class with named instances, else the decimal text of instance + 1
// written into buf (at least 4 units), which is returned.
const char16be* PA_Get_Instance_Name(u8 class_id, u8 instance, char16be* buf);
// The subclass name; "Wrong C" for an unknown class, "Wrong S" for a subclass it does not have.
const char16be* PA_Get_SubClass_Name(u8 class_id, u8 subclass);
// The parameter name; "Wrong C" when the class id names no class, "Wrong S" when the subclass has
// no parameter table or no such parameter.
const char16be* PA_Get_Param_Name(CISP cisp);
