#include "DataCollectionProcessor.h"

void DataCollectionProcessor::initialize(const QString&)
{
}

void DataCollectionProcessor::cleanOldResultFiles(int)
{
}
