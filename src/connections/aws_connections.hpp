// The person's own AWS connections made from an IAM Identity Center
// sign-in: the accounts and roles the access portal gives them (at most 20
// pages of 100 each, one page after another), and the finish that checks a
// choice of account, roles and name and stores the new "aws-sso"
// connection.
//
// Failures are `Error`s: code "aws" for the listings (a sentence of the
// sign-in or the portal, or "Not signed in."), "bad_connection" for the
// finish.
//
// Thread safety: any number of calls at once; nothing is held across a
// portal request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/conn_record.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

inline constexpr int kAwsPortalPages = 20;

// [{"accountId","accountName" (80 characters),"emailAddress" (120)}] in the
// portal's order, entries without a 12-digit account id left out.
Task<Result<Json>> list_aws_accounts(std::shared_ptr<ConnectionVault> vault, std::string space, std::string owner,
                                     std::string start_url);
// The role names of the account that pass `is_aws_role_name`, in order.
Task<Result<std::vector<std::string>>> list_aws_roles(std::shared_ptr<ConnectionVault> vault, std::string space,
                                                      std::string owner, std::string start_url,
                                                      std::string account_id);

// POST .../aws/finish: the stored connection, or the first refusal.
Task<Result<Conn>> finish_aws_connection(std::shared_ptr<ConnectionVault> vault, std::string space,
                                         std::string space_name, std::string owner, Json body);

}  // namespace ax
