/*
 * Defines the destructor and the empty default collection flags that analyses may override.
 */
#include "computeResultsInterface.h"

computeResultsInterface::~computeResultsInterface() = default;

CollectionFlags computeResultsInterface::collectionFlags() const
{
    return {};
}
