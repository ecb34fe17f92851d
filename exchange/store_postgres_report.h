// store_postgres_report.h -- the PostgreSQL store's reads for a report (Store::Load).
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "exchange/store.h"

bool LoadPostgresReport(PGconn* connection, const Store::Query& query, std::vector<RunRow>* runs,
                        std::vector<UnitRow>* units, std::vector<std::string>* unitRunIds, std::string* why);
