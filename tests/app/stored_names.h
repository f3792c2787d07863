// The names under which the app keeps its data in the preferences store and the keyring, written
// out here and never taken from the code: a renamed key loses what every user has saved, so a
// rename must fail a test.
#pragma once

namespace vesk::test::stored {

inline constexpr const char* kTokenPair = "app_auth_android_pair_v3";
inline constexpr const char* kHasSession = "app_auth_android_has_session";
inline constexpr const char* kFallbackPair = "app_auth_token_pair_fallback";
inline constexpr const char* kTokenPairV2 = "app_auth_token_pair_v2";
inline constexpr const char* kAccessTokenV1 = "app_auth_access_token";
inline constexpr const char* kRefreshTokenV1 = "app_auth_refresh_token";
inline constexpr const char* kExplicitlySignedOut = "app_auth_explicitly_signed_out";
inline constexpr const char* kLoginMethod = "app_auth_login_method";
inline constexpr const char* kAccountId = "app_auth_account_id";
inline constexpr const char* kAccountEmail = "app_auth_account_email";
inline constexpr const char* kAccountEmailVerified = "app_auth_account_email_verified";
inline constexpr const char* kAccountHasTelegram = "app_auth_account_has_telegram";
inline constexpr const char* kTelegramOtpPending = "app_telegram_otp_pending";
inline constexpr const char* kAppLang = "app_lang_override_v2";
inline constexpr const char* kPrivacyNotice = "app_privacy_notice_v1";
inline constexpr const char* kServiceTunnel = "service_tunnel_v1";
inline constexpr const char* kQualityState = "vesk_auto_quality_v1";

}  // namespace vesk::test::stored
