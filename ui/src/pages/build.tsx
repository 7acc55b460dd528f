// One build: its status with the time it has taken, times, commit (linked
// to the forge when a template is configured), arguments, memo and what
// started it; the live log with a link to the line where it failed; rebuild,
// and cancel and delete with a confirmation; the artifacts with their
// download links and a "download all" archive.
import { useEffect, useMemo, useState } from "preact/hooks";
import {
  activeStatuses,
  call,
  downloadWithToken,
  query,
  seg,
  storedToken,
  type Artifact,
  type Task,
} from "../api";
import { ErrorLine, Loading, StatusBadge, messageOf, useLoad } from "../components/common";
import { LogView } from "../components/logview";
import { LogFollower } from "../log";
import { formatSize, t, triggerLabel, type TextKey } from "../i18n";
import { href, navigate, navigateWithNotice } from "../router";
import { buildDuration, commitLink, formatDuration, useSettings, useTicker, type Settings } from "../settings";

const statusPollMs = 3000;

export function BuildPage({ id }: { id: number }) {
  const base = `api/builds/${seg(id)}`;
  const task = useLoad(() => call<Task>(base), [id]);
  // The log's end is asked for beside the build, not after it.
  const follower = useMemo(() => {
    const f = new LogFollower(`${base}/log`);
    f.poll().catch(() => {});
    return f;
  }, [base]);
  const [actionError, setActionError] = useState<unknown>(null);
  const [showFailure, setShowFailure] = useState<(() => void) | null>(null);
  const settings = useSettings();
  const live = task.data ? activeStatuses.has(task.data.status) : false;

  useEffect(() => {
    if (!live) return;
    const timer = setTimeout(() => task.reload(), statusPollMs);
    return () => clearTimeout(timer);
  }, [live, task.data]);

  const act = async (confirmText: string, run: () => Promise<void>) => {
    if (!window.confirm(confirmText)) return;
    setActionError(null);
    try {
      await run();
    } catch (e) {
      setActionError(e);
    }
  };
  const cancel = () =>
    act(t("confirmCancel", { id }), async () => {
      await call(`${base}/cancel`, { method: "POST" });
      await task.reload();
    });
  // Queuing the same build again changes nothing that exists: no confirmation.
  const rebuild = async () => {
    setActionError(null);
    try {
      const made = await call<{ id: number }>(`${base}/rebuild`, { method: "POST" });
      navigate(href.build(made.id));
    } catch (e) {
      setActionError(e);
    }
  };
  const remove = () =>
    act(t("confirmDelete", { id }), async () => {
      await call(base, { method: "DELETE" });
      navigateWithNotice(href.builds(), t("deletedBuild", { id }));
    });

  const b = task.data;
  return (
    <section>
      <p class="crumbs">
        <a href={href.builds()}>{t("builds")}</a> / #{id}
      </p>
      <ErrorLine error={task.error} />
      {!b && task.loading && <Loading />}
      {b && (
        <>
          <div class="title-row">
            <h1>
              {t("task")} #{b.id}
            </h1>
            <StatusBadge status={b.status} />
            <Elapsed task={b} settings={settings} />
            {b.status === "failed" && showFailure && (
              <button type="button" class="link" data-testid="failed-at" onClick={() => showFailure()}>
                {t("failedAt")} ↓
              </button>
            )}
            <span class="spacer" />
            <button type="button" onClick={rebuild} data-testid="rebuild">
              {t("rebuild")}
            </button>
            {live && (
              <button type="button" class="danger" onClick={cancel}>
                {t("cancelBuild")}
              </button>
            )}
            {!live && (
              <button type="button" class="danger" onClick={remove}>
                {t("deleteBuild")}
              </button>
            )}
          </div>
          <ErrorLine error={actionError} />
          <dl class="facts">
            <dt>{t("repo")}</dt>
            <dd>
              <a href={href.repo(b.repo)}>{b.repo}</a>
            </dd>
            <dt>{t("branch")}</dt>
            <dd>
              <a href={href.branch(b.repo, b.branch)}>{b.branch}</a>
            </dd>
            <dt>{t("hash")}</dt>
            <dd>
              <CommitRef task={b} template={settings?.commitUrl ?? ""} /> <span class="muted">{b.commitMsg}</span>
            </dd>
            <dt>{t("args")}</dt>
            <dd class="mono" data-testid="args">
              {b.args}
            </dd>
            <dt>{t("memo")}</dt>
            <dd data-testid="memo">{b.memo}</dd>
            <dt>{t("trigger")}</dt>
            <dd data-testid="trigger">{triggerLabel(b.trigger ?? "manual")}</dd>
            <dt>{t("created")}</dt>
            <dd>{b.created}</dd>
            <dt>{t("started")}</dt>
            <dd>{b.started}</dd>
            <dt>{t("finished")}</dt>
            <dd>{b.finished}</dd>
          </dl>
          <h2>{t("log")}</h2>
          <LogView
            follower={follower}
            live={live}
            failure={settings?.failure ?? null}
            onFailureLine={(show) => setShowFailure(() => show)}
          />
          <h2>{t("artifacts")}</h2>
          <Artifacts base={base} task={b} />
        </>
      )}
    </section>
  );
}

const elapsedLabels: Record<string, TextKey> = { queued: "queuedFor", running: "runningFor" };

// How long the build has waited or run, counting up; what it took once ended.
function Elapsed({ task, settings }: { task: Task; settings: Settings | undefined }) {
  const live = activeStatuses.has(task.status);
  useTicker(live && settings !== undefined);
  if (!settings) return null;
  const ms = buildDuration(task, settings);
  if (!Number.isFinite(ms)) return null;
  return (
    <span class="muted" data-testid="elapsed">
      {t(elapsedLabels[task.status] ?? "took", { time: formatDuration(ms) })}
    </span>
  );
}

function CommitRef({ task, template }: { task: Task; template: string }) {
  const url = commitLink(template, task);
  if (!url) return <span class="mono">{task.commit}</span>;
  return (
    <a class="mono" href={url} target="_blank" rel="noopener noreferrer" data-testid="commit-link">
      {task.commit}
    </a>
  );
}

function Artifacts({ base, task }: { base: string; task: Task }) {
  const files = useLoad(
    () => (task.artifacts ? call<Artifact[]>(`${base}/artifacts`) : Promise.resolve([] as Artifact[])),
    [base, task.artifacts, task.status],
  );
  const [error, setError] = useState<unknown>(null);
  if (activeStatuses.has(task.status)) return <p class="muted">{t("artifactsAfterBuild")}</p>;
  if (!task.artifacts) return <p class="muted">{t("noArtifacts")}</p>;

  const branch = task.branch.replace(/\//g, "-");
  const archiveName = `${task.repo}-${branch}-${task.id}.tar.gz`;
  // A link cannot carry a token header: with a token, fetch and save.
  const viaToken = (url: string, name: string) => (e: MouseEvent) => {
    if (!storedToken()) return;
    e.preventDefault();
    downloadWithToken(url, name).catch((err) => setError(messageOf(err)));
  };
  const list = Array.isArray(files.data) ? files.data : [];
  const archiveUrl = `${base}/artifacts/archive`;
  return (
    <div>
      <ErrorLine error={files.error ?? error} />
      <p>
        <a class="button" href={archiveUrl} download={archiveName} onClick={viaToken(archiveUrl, archiveName)}>
          {t("downloadAll")}
        </a>
      </p>
      {files.data === undefined && files.loading && <Loading />}
      {list.length > 0 && (
        <div class="table-box">
          <table class="grid artifacts">
            <thead>
              <tr>
                <th>{t("path")}</th>
                <th style={{ width: "8em" }}>{t("size")}</th>
                <th style={{ width: "11em" }}>{t("modified")}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((f) => {
                const url = `${base}/artifacts/download${query({ path: f.path })}`;
                const name = f.path.split("/").pop() ?? f.path;
                return (
                  <tr key={f.path}>
                    <td>
                      <a href={url} download={name} onClick={viaToken(url, name)}>
                        {f.path}
                      </a>
                    </td>
                    <td class="nowrap">{formatSize(f.size)}</td>
                    <td class="nowrap">{f.modified}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
