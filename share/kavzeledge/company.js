// The company page: every call goes to the Studio's bridge under
// "/mirval/company/" and "/mirval/api/company/", same origin only. The
// CSRF token the bridge rotates is kept in memory, never stored.
"use strict";
(function () {
  const PAGE = "/mirval/company/";
  const API = "/mirval/api/company/";
  let csrf = "";

  const $ = (id) => document.getElementById(id);
  const say = (text) => { $("message").textContent = text; };
  const count = (value) => (Array.isArray(value) ? String(value.length) : "—");

  async function read(path) {
    const r = await fetch(API + path, { headers: { Accept: "application/json" }, credentials: "same-origin" });
    const body = await r.json();
    if (!r.ok) throw new Error(body.error || "MIRVAL_STUDIO_UNAVAILABLE");
    return body;
  }

  async function post(path) {
    const r = await fetch(API + path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", Accept: "application/json", "X-MIRVAL-CSRF": csrf },
      body: "{}",
    });
    const body = await r.json();
    if (!r.ok) throw new Error(body.error || "MIRVAL_STUDIO_UNAVAILABLE");
    if (body.csrf_token) csrf = body.csrf_token;
    return body;
  }

  async function refreshMode() {
    const mode = await read("mode");
    csrf = mode.csrf_token;
    $("mode").textContent = "Boundary " + mode.upstream_audience + " · member " + mode.member_id + " · rail " +
      mode.rail_status;
  }

  async function showOverview() {
    const o = await read("overview");
    $("company").textContent = o.session.member_id;
    $("expires").textContent = new Date(o.session.expires_at * 1000).toISOString();
    $("rail").textContent = o.rail.rail_status + " (" + o.rail.adapter_state + ")";
    $("work").textContent = count(o.work);
    $("notifications").textContent = count(o.notifications);
    $("overview").hidden = false;
  }

  async function connect() {
    $("connect").disabled = true;
    say("Signing in with this edge's wallet…");
    try {
      await post("connect");
      await showOverview();
      $("logout").disabled = false;
      say("Connected.");
    } catch (e) {
      say("Could not connect: " + e.message);
      $("connect").disabled = false;
    }
  }

  async function logout() {
    $("logout").disabled = true;
    try {
      await post("logout");
      $("overview").hidden = true;
      say("Signed out.");
      await refreshMode();
    } catch (e) {
      say("Could not log out: " + e.message);
    }
    $("connect").disabled = false;
  }

  window.addEventListener("DOMContentLoaded", async () => {
    if (location.pathname !== PAGE) return;
    $("connect").addEventListener("click", connect);
    $("logout").addEventListener("click", logout);
    try {
      await refreshMode();
      $("connect").disabled = false;
    } catch (e) {
      $("mode").textContent = "The company boundary is not reachable: " + e.message;
    }
  });
})();
