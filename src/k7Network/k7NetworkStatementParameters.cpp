/*
 * Stores a copy of one bound value in the slot of its 1-based parameter number, growing the list
 * when needed.
 */
#include "k7NetworkStatementParameters.h"

bool k7NetworkStatementParameters::Set(int number, short cType, short sqlType, const void* data, size_t length) {
    if (number < 1 || number > kMaxParameters)
        return false;
    // Binding 3 first creates slots 1 and 2 unset.
    if (m_Values.size() < static_cast<size_t>(number))
        m_Values.resize(static_cast<size_t>(number));
    Value& value = m_Values[static_cast<size_t>(number) - 1];
    value.cType = cType;
    value.sqlType = sqlType;
    value.bytes.assign(static_cast<const char*>(data), length);
    value.indicator = static_cast<int64_t>(length);
    value.set = true;
    return true;
}
