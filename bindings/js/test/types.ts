// What a till written in TypeScript sees of the client: tsc --noEmit checks
// these lines against agent-client.d.ts, and the lines marked as expected
// errors must be refused.
import {
  AgentClient, AgentUnreachable, createClient, Held, type Job, PermissionNeeded, type PermissionState,
  type Printer, Refused, Timeout,
} from 'orvan-agent-client';

export async function till(): Promise<string> {
  const client = new AgentClient({ url: 'http://127.0.0.1:8631', token: 'secret-token-0123', targetAddressSpace: 'local' });
  const other = createClient({ timeout: 5000 });
  const printers: Printer[] = await other.printers();
  const first: string = printers[0].name;
  const job: Job = await client.print(first, { elements: [{ text: 'Hello' }, { cut: 'partial' }] },
    { key: 'order-1', signal: AbortSignal.timeout(1000) });
  await client.print({ station: 'kitchen' }, new Uint8Array([0x1b, 0x40]));
  await client.print('bar', 'raw text\n', { station: true });
  const printed: Job = await client.waitFor(job, 'printed', { timeout: 20000 });
  await client.waitFor(printed.id, 'queued');
  await client.cancel(job.id);
  await client.retry(job);
  const picture: Blob | Uint8Array = await client.preview(job.id);
  const state: PermissionState = await client.permission();
  try {
    await client.job(12);
  } catch (err) {
    if (err instanceof Refused) return `${err.status} ${err.reason}`;
    if (err instanceof Held) return err.reason;
    if (err instanceof PermissionNeeded) return `${err.permission} ${err.state}`;
    if (err instanceof AgentUnreachable || err instanceof Timeout) return err.message;
  }
  // @ts-expect-error: a job is waited for until printed or queued, nothing else
  await client.waitFor(job, 'sending');
  // @ts-expect-error: the address space is local or loopback
  new AgentClient({ targetAddressSpace: 'public' });
  // @ts-expect-error: a receipt has elements
  await client.print('front', { paper: 576 });
  client.close();
  return `${state} ${picture instanceof Blob}`;
}
